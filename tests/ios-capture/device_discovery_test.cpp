#include <gtest/gtest.h>

#include "ios-capture/device_discovery.h"
#include "platform/capture/virtual_devices.h"

namespace {

using platform::capture::VirtualDeviceDescription;
using platform::capture::VirtualDeviceFile;

VirtualDeviceDescription device(std::string id, double appearSeconds = 0) {
    VirtualDeviceDescription description;
    description.id = std::move(id);
    description.appearSeconds = appearSeconds;
    return description;
}

// A capture system that counts its discovery sessions and can refuse the first ones.
class CountingSystem final : public platform::capture::CaptureSystem {
  public:
    CountingSystem(std::unique_ptr<platform::capture::CaptureSystem> inner, int refusals)
        : inner_(std::move(inner)), refusals_(refusals) {}
    int setProperty(std::uint32_t object, std::uint32_t selector, std::uint32_t scope,
                    std::uint32_t element, std::uint32_t value) override {
        writes.push_back({object, selector, scope, element, value});
        return -1;  // a failure must change nothing
    }
    std::unique_ptr<platform::capture::DiscoverySession> makeDiscoverySession(
        const std::vector<platform::capture::DeviceType>& types, std::uint32_t mediaType) override {
        ++sessionsAsked;
        if (refusals_ > 0) {
            --refusals_;
            return nullptr;
        }
        return inner_->makeDiscoverySession(types, mediaType);
    }
    int authorizationStatus(std::uint32_t mediaType) const override {
        return inner_->authorizationStatus(mediaType);
    }

    std::vector<std::array<std::uint32_t, 5>> writes;
    int sessionsAsked = 0;

  private:
    std::unique_ptr<platform::capture::CaptureSystem> inner_;
    int refusals_;
};

struct Harness {
    explicit Harness(VirtualDeviceFile file, int refusals = 0)
        : loop(clock),
          system(platform::capture::makeVirtualCaptureSystem(std::move(file), loop), refusals),
          state{{"tool", "list"}, system, loop, {}, {}} {}

    platform::FakeClock clock{1000.0, /*jumpWhenIdle=*/true};
    platform::RunLoop loop;
    CountingSystem system;
    ios_capture::ToolState state;
};

std::vector<std::string> ids(const std::vector<platform::capture::DevicePtr>& devices) {
    std::vector<std::string> result;
    for (const auto& d : devices) {
        result.push_back(d->uniqueID());
    }
    return result;
}

TEST(IosDevices, KeepsMuxedUnsuspendedDevicesInOrderWithOneSession) {
    VirtualDeviceFile file;
    auto suspended = device("suspended");
    suspended.suspended = true;
    auto videoOnly = device("video-only");
    videoOnly.muxed = false;
    file.devices = {device("b"), suspended, videoOnly, device("a")};
    Harness h(std::move(file));
    EXPECT_EQ(ids(ios_capture::iosDevices(h.state)), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(ids(ios_capture::iosDevices(h.state)), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(h.system.sessionsAsked, 1);
}

TEST(IosDevices, WithoutASessionListsNothingAndAsksAgainNextTime) {
    VirtualDeviceFile file;
    file.devices = {device("a")};
    Harness h(std::move(file), /*refusals=*/1);
    EXPECT_TRUE(ios_capture::iosDevices(h.state).empty());
    EXPECT_EQ(ids(ios_capture::iosDevices(h.state)), (std::vector<std::string>{"a"}));
    EXPECT_EQ(h.system.sessionsAsked, 2);
}

TEST(AllowScreenCaptureDevices, WritesBothSystemPropertiesInOrder) {
    Harness h(VirtualDeviceFile{});
    ios_capture::allowScreenCaptureDevices(h.state);
    const std::uint32_t glob = 0x676C6F62;
    ASSERT_EQ(h.system.writes.size(), 2u);
    EXPECT_EQ(h.system.writes[0], (std::array<std::uint32_t, 5>{1, 0x79657320, glob, 0, 1}));
    EXPECT_EQ(h.system.writes[1], (std::array<std::uint32_t, 5>{1, 0x77736364, glob, 0, 1}));
}

TEST(Spin, EndsWhenADeviceArrivesWhileTheRunLoopRuns) {
    VirtualDeviceFile file;
    file.devices = {device("late", 0.3)};
    Harness h(std::move(file));
    const double start = h.clock.now();
    int checks = 0;
    ios_capture::spin(h.state, 5.0, [&] {
        ++checks;
        return !ios_capture::iosDevices(h.state).empty();
    });
    EXPECT_EQ(ids(ios_capture::iosDevices(h.state)), (std::vector<std::string>{"late"}));
    EXPECT_GE(h.clock.now() - start, 0.3);
    EXPECT_LT(h.clock.now() - start, 0.45);
    EXPECT_GE(checks, 3);
}

TEST(Spin, ChecksAtOnceThenEveryTenthOfASecondUntilTheTimeout) {
    Harness h(VirtualDeviceFile{});
    const double start = h.clock.now();
    std::vector<double> checkedAt;
    ios_capture::spin(h.state, 0.3, [&] {
        checkedAt.push_back(h.clock.now() - start);
        return false;
    });
    ASSERT_GE(checkedAt.size(), 3u);
    EXPECT_EQ(checkedAt[0], 0.0);
    EXPECT_NEAR(checkedAt[1], 0.1, 1e-9);
    EXPECT_NEAR(checkedAt[2], 0.2, 1e-9);
    EXPECT_GE(h.clock.now() - start, 0.3);
    EXPECT_LT(h.clock.now() - start, 0.41);
}

TEST(Spin, ANonPositiveTimeoutNeverChecks) {
    Harness h(VirtualDeviceFile{});
    for (double timeout : {0.0, -1.0}) {
        bool checked = false;
        ios_capture::spin(h.state, timeout, [&] { return checked = true; });
        EXPECT_FALSE(checked);
    }
}

}  // namespace

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ios-capture/device_listing.h"
#include "platform/capture/virtual_devices.h"

namespace {

using platform::capture::fourCharCode;
using platform::capture::kMediaTypeMuxed;
using platform::capture::kMediaTypeSound;
using platform::capture::kMediaTypeVideo;
using platform::capture::VirtualDeviceDescription;

// A device of the virtual capture system, as the tool sees it.
platform::capture::DevicePtr deviceFrom(VirtualDeviceDescription description,
                                        platform::RunLoop& loop) {
    platform::capture::VirtualDeviceFile file;
    file.devices.push_back(std::move(description));
    auto system = platform::capture::makeVirtualCaptureSystem(std::move(file), loop);
    auto session =
        system->makeDiscoverySession({platform::capture::DeviceType::external}, kMediaTypeMuxed);
    auto devices = session->devices();
    return devices.empty() ? nullptr : devices.front();
}

TEST(FourCC, BytesMostSignificantFirstTrimmedOfHorizontalSpace) {
    struct Case {
        std::int32_t code;
        std::string text;
    } cases[] = {
        {static_cast<std::int32_t>(fourCharCode("usb ")), "usb"},
        {static_cast<std::int32_t>(fourCharCode(" ab ")), "ab"},
        {static_cast<std::int32_t>(fourCharCode("\tx\ty")), "x\ty"},
        {static_cast<std::int32_t>(fourCharCode("wifi")), "wifi"},
        {0, std::string(4, '\0')},                     // NULs stay
        {0x0A414141, "\nAAA"},                         // line breaks stay
        {static_cast<std::int32_t>(0x80414141u), ""},  // a byte above 0x7F: no text
        {0x41414180, ""},                              // last byte above 0x7F
        {0x20202020, ""},
        {-1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ios_capture::fourCC(c.code), c.text) << std::hex << c.code;
    }
}

TEST(Describe, KindTransportWirelessAndAudio) {
    struct Case {
        std::string name, model, transport;
        std::vector<std::uint32_t> formats;
        std::string kind;
        bool wireless;
    } cases[] = {
        {"Mara's iPhone", "iPhone14,2", "usb ", {kMediaTypeMuxed}, "iphone", false},
        {"iPad and iPhone", "x", "usb ", {}, "ipad", false},
        {"Studio", "IPHONE", "WLAN", {}, "iphone", true},
        {"Studio", "iPad8,9", "wlan", {}, "ipad", true},
        {"Studio", "Watch", "xwla", {}, "ios", false},
        {"Studio", "Watch", "WiFi", {}, "ios", true},
        {"Studio", "Watch", "AirP", {}, "ios", true},
        {"Studio", "Watch", "airp", {}, "ios", true},
        {"Studio", "Watch", "wif ", {}, "ios", false},
    };
    platform::SystemClock clock;
    platform::RunLoop loop(clock);
    for (const auto& c : cases) {
        VirtualDeviceDescription description;
        description.name = c.name;
        description.model = c.model;
        description.transport = static_cast<std::int32_t>(
            (static_cast<std::uint32_t>(static_cast<unsigned char>(c.transport[0])) << 24) |
            (static_cast<std::uint32_t>(static_cast<unsigned char>(c.transport[1])) << 16) |
            (static_cast<std::uint32_t>(static_cast<unsigned char>(c.transport[2])) << 8) |
            static_cast<std::uint32_t>(static_cast<unsigned char>(c.transport[3])));
        description.mediaTypes = c.formats;
        auto device = deviceFrom(description, loop);
        ASSERT_TRUE(device);
        const common::json::Object d = ios_capture::describe(*device);
        EXPECT_EQ(d.size(), 8u);
        EXPECT_EQ(*d.at("kind").asString(), c.kind) << c.name << " " << c.model;
        EXPECT_EQ(*d.at("wireless").asBool(), c.wireless) << c.transport;
        // Every listed device has the muxed type, so it reports sound even without a format.
        EXPECT_TRUE(*d.at("hasAudio").asBool());
    }
}

TEST(Describe, AudioFromASoundFormatOrTheMuxedType) {
    platform::SystemClock clock;
    platform::RunLoop loop(clock);
    platform::capture::VirtualDeviceFile file;
    VirtualDeviceDescription sound;
    sound.mediaTypes = {kMediaTypeVideo, kMediaTypeSound};
    sound.muxed = false;
    VirtualDeviceDescription silent;
    silent.mediaTypes = {kMediaTypeVideo};
    silent.muxed = false;
    file.devices = {sound, silent};
    auto system = platform::capture::makeVirtualCaptureSystem(std::move(file), loop);
    auto devices =
        system->makeDiscoverySession({platform::capture::DeviceType::external}, kMediaTypeVideo)
            ->devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(*ios_capture::describe(*devices[0]).at("hasAudio").asBool());
    EXPECT_FALSE(*ios_capture::describe(*devices[1]).at("hasAudio").asBool());
}

TEST(ListWait, ReadsOnlyTheFirstWaitAsWholeCLocaleMilliseconds) {
    struct Case {
        std::vector<std::string> arguments;
        double seconds;
    } cases[] = {
        {{"tool", "list"}, 1.2},
        {{"tool", "list", "--wait", "0"}, 0},
        {{"tool", "list", "--wait", "300"}, 0.3},
        {{"tool", "list", "--wait", "20000"}, 10},
        {{"tool", "list", "--wait", "-5"}, 0},
        {{"tool", "list", "--wait", "abc"}, 1.2},
        {{"tool", "list", "--wait", " 5"}, 1.2},
        {{"tool", "list", "--wait", "500ms"}, 1.2},
        {{"tool", "list", "--wait", ""}, 1.2},
        {{"tool", "list", "--wait"}, 1.2},
        {{"tool", "list", "--wait", "0x1p10"}, 1.024},
        {{"tool", "list", "--wait", "nan"}, 10},
        {{"tool", "list", "--wait", "inf"}, 10},
        {{"tool", "list", "--wait", "-inf"}, 0},
        {{"tool", "list", "--wait", "1e3"}, 1},
        {{"tool", "list", "--wait", "300", "--wait", "5000"}, 0.3},
        {{"tool", "list", "--wait", "x", "--wait", "5000"}, 1.2},
        {{"tool", "list", "--WAIT", "300"}, 1.2},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(ios_capture::listWaitSeconds(c.arguments), c.seconds)
            << ::testing::PrintToString(c.arguments);
    }
}

}  // namespace

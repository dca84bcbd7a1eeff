#include "platform/capture/virtual_devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/json.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/device_file_fields.h"

namespace platform::capture {
namespace {

class VirtualDevice final : public CaptureDevice {
  public:
    explicit VirtualDevice(VirtualDeviceDescription description)
        : description_(std::move(description)), media_(std::make_shared<VirtualMediaSource>()) {
        media_->description = description_.media;
        media_->hasSound = description_.media.sound.value_or(hasMediaType(kMediaTypeSound));
    }
    std::string uniqueID() const override { return description_.id; }
    std::string localizedName() const override { return description_.name; }
    std::string modelID() const override { return description_.model; }
    std::string manufacturer() const override { return description_.manufacturer; }
    std::int32_t transportType() const override { return description_.transport; }
    std::vector<std::uint32_t> formatMediaTypes() const override { return description_.mediaTypes; }
    bool hasMediaType(std::uint32_t mediaType) const override {
        if (mediaType == kMediaTypeMuxed) {
            return description_.muxed;
        }
        for (auto type : description_.mediaTypes) {
            if (type == mediaType) {
                return true;
            }
        }
        return false;
    }
    bool isSuspended() const override { return description_.suspended; }
    const std::shared_ptr<VirtualMediaSource>& media() const { return media_; }

  private:
    VirtualDeviceDescription description_;
    std::shared_ptr<VirtualMediaSource> media_;
};

// Which of the file's devices are attached right now, in file order. Owned by the main
// thread: only the run loop's timers change it.
struct AttachedDevices {
    std::vector<DevicePtr> all;
    std::vector<bool> attached;
};

class VirtualDiscoverySession final : public DiscoverySession {
  public:
    VirtualDiscoverySession(std::shared_ptr<const AttachedDevices> devices, std::uint32_t mediaType)
        : devices_(std::move(devices)), mediaType_(mediaType) {}

    std::vector<DevicePtr> devices() const override {
        std::vector<DevicePtr> result;
        for (std::size_t i = 0; i < devices_->all.size(); ++i) {
            if (devices_->attached[i] && devices_->all[i]->hasMediaType(mediaType_)) {
                result.push_back(devices_->all[i]);
            }
        }
        return result;
    }

  private:
    std::shared_ptr<const AttachedDevices> devices_;
    std::uint32_t mediaType_;
};

// Disconnect handlers, called on the main run loop. Owned by the main thread.
using DisconnectObservers = std::vector<std::function<void(DevicePtr)>>;

class VirtualCaptureSystem final : public CaptureSystem, public CaptureMedia {
  public:
    VirtualCaptureSystem(VirtualDeviceFile file, RunLoop& mainLoop)
        : authorization_(file.cameraAuthorization),
          devices_(std::make_shared<AttachedDevices>()),
          observers_(std::make_shared<DisconnectObservers>()) {
        for (auto& description : file.devices) {
            const double appear = description.appearSeconds;
            const auto disappear = description.disappearSeconds;
            const auto disconnect = description.media.disconnectSeconds;
            const std::size_t index = devices_->all.size();
            devices_->all.push_back(std::make_shared<VirtualDevice>(std::move(description)));
            devices_->attached.push_back(appear <= 0);
            std::weak_ptr<AttachedDevices> weak = devices_;
            if (appear > 0) {
                mainLoop.addTimer(appear, [weak, index] {
                    if (auto d = weak.lock()) {
                        d->attached[index] = true;
                    }
                });
            }
            if (disappear) {
                mainLoop.addTimer(*disappear, [weak, index] {
                    if (auto d = weak.lock()) {
                        d->attached[index] = false;
                    }
                });
            }
            if (disconnect) {
                // The device goes away: it stops delivering, leaves the list, and every
                // observer hears of it.
                std::weak_ptr<DisconnectObservers> observers = observers_;
                mainLoop.addTimer(*disconnect, [weak, observers, index] {
                    auto d = weak.lock();
                    auto o = observers.lock();
                    if (!d || !o) {
                        return;
                    }
                    d->attached[index] = false;
                    auto device = d->all[index];
                    static_cast<VirtualDevice&>(*device).media()->disconnected = true;
                    const DisconnectObservers current = *o;  // a handler may add another
                    for (const auto& handler : current) {
                        handler(device);
                    }
                });
            }
        }
    }

    CaptureMedia* media() override { return this; }

    Result<std::shared_ptr<CaptureDeviceInput>> makeDeviceInput(const DevicePtr& device) override {
        auto* ours = dynamic_cast<VirtualDevice*>(device.get());
        if (ours == nullptr) {
            return Failure{"The device is not available"};
        }
        const auto& source = ours->media();
        if (source->description.deviceInputError) {
            return Failure{*source->description.deviceInputError};
        }
        if (source->disconnected) {
            return Failure{"The device is no longer connected"};
        }
        return makeVirtualDeviceInput(source);
    }

    std::unique_ptr<CaptureSession> makeSession() override { return makeVirtualCaptureSession(); }

    void observeDeviceDisconnected(std::function<void(DevicePtr)> handler) override {
        observers_->push_back(std::move(handler));
    }

    int setProperty(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) override {
        return 0;  // virtual devices need no permission to appear
    }

    std::unique_ptr<DiscoverySession> makeDiscoverySession(const std::vector<DeviceType>& types,
                                                           std::uint32_t mediaType) override {
        for (auto type : types) {
            if (type == DeviceType::external) {
                return std::make_unique<VirtualDiscoverySession>(devices_, mediaType);
            }
        }
        return nullptr;
    }

    int authorizationStatus(std::uint32_t) const override { return authorization_; }

  private:
    int authorization_;
    std::shared_ptr<AttachedDevices> devices_;
    std::shared_ptr<DisconnectObservers> observers_;
};

std::optional<std::uint32_t> mediaTypeCode(const common::json::Value& v) {
    if (const auto* s = v.asString(); s != nullptr && s->size() == 4) {
        return (static_cast<std::uint32_t>(static_cast<unsigned char>((*s)[0])) << 24) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>((*s)[1])) << 16) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>((*s)[2])) << 8) |
               static_cast<std::uint32_t>(static_cast<unsigned char>((*s)[3]));
    }
    if (const auto* i = v.asInteger(); i != nullptr &&
                                       *i >= std::numeric_limits<std::int32_t>::min() &&
                                       *i <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(*i);
    }
    return std::nullopt;
}

// Milliseconds in the file, seconds in the description; absent stays absent.
bool readSeconds(const common::json::Value& device, const char* key, std::optional<double>& out) {
    if (device.find(key) == nullptr) {
        return true;
    }
    double ms = 0;
    if (!readNumber(device, key, ms)) {
        return false;
    }
    out = ms / 1000.0;
    return true;
}

std::optional<VirtualDeviceDescription> parseDevice(const common::json::Value& device) {
    if (!device.isObject()) {
        return std::nullopt;
    }
    VirtualDeviceDescription description;
    if (!readString(device, "id", description.id) ||
        !readString(device, "name", description.name) ||
        !readString(device, "model", description.model) ||
        !readString(device, "manufacturer", description.manufacturer) ||
        !readBool(device, "muxed", description.muxed) ||
        !readBool(device, "suspended", description.suspended)) {
        return std::nullopt;
    }
    if (const common::json::Value* transport = device.find("transport")) {
        auto code = mediaTypeCode(*transport);  // same forms: integer or four characters
        if (!code) {
            return std::nullopt;
        }
        description.transport = static_cast<std::int32_t>(*code);
    }
    if (const common::json::Value* types = device.find("mediaTypes")) {
        if (!types->isArray()) {
            return std::nullopt;
        }
        for (const auto& t : *types->asArray()) {
            auto code = mediaTypeCode(t);
            if (!code) {
                return std::nullopt;
            }
            description.mediaTypes.push_back(*code);
        }
    }
    std::optional<double> appear;
    if (!readSeconds(device, "appearMs", appear) ||
        !readSeconds(device, "disappearMs", description.disappearSeconds)) {
        return std::nullopt;
    }
    description.appearSeconds = appear.value_or(0.0);
    auto media = parseVirtualMedia(device);
    if (!media) {
        return std::nullopt;
    }
    description.media = std::move(*media);
    return description;
}

}  // namespace

std::optional<VirtualDeviceFile> parseVirtualDeviceFile(std::string_view text) {
    auto document = common::json::readDocument(text);
    if (!document || !document->isObject()) {
        return std::nullopt;
    }
    VirtualDeviceFile file;
    if (const common::json::Value* auth = document->find("cameraAuthorization")) {
        const auto* code = auth->asInteger();
        if (code == nullptr || *code < std::numeric_limits<int>::min() ||
            *code > std::numeric_limits<int>::max()) {
            return std::nullopt;
        }
        file.cameraAuthorization = static_cast<int>(*code);
    }
    if (const common::json::Value* devices = document->find("devices")) {
        if (!devices->isArray()) {
            return std::nullopt;
        }
        if (devices->asArray()->size() > kMaxVirtualDevices) {
            return std::nullopt;
        }
        for (const auto& d : *devices->asArray()) {
            auto description = parseDevice(d);
            if (!description) {
                return std::nullopt;
            }
            file.devices.push_back(std::move(*description));
        }
    }
    return file;
}

std::unique_ptr<CaptureSystem> makeVirtualCaptureSystem(VirtualDeviceFile file, RunLoop& mainLoop) {
    return std::make_unique<VirtualCaptureSystem>(std::move(file), mainLoop);
}

namespace {

// The text of the regular file at `path` when it holds at most kMaxDeviceFileBytes.
std::optional<std::string> smallRegularFileText(const char* path) {
    // Non-blocking, so that opening a FIFO never waits for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<std::uint64_t>(st.st_size) <= kMaxDeviceFileBytes) {
        // Read up to one byte past the cap: a file that grew meanwhile is refused too.
        std::string bytes(kMaxDeviceFileBytes + 1, '\0');
        std::size_t have = 0;
        while (have < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + have, bytes.size() - have);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            have += static_cast<std::size_t>(n);
        }
        if (have <= kMaxDeviceFileBytes) {
            bytes.resize(have);
            text = std::move(bytes);
        }
    }
    close(fd);
    return text;
}

}  // namespace

std::unique_ptr<CaptureSystem> makeCaptureSystem(RunLoop& mainLoop) {
    VirtualDeviceFile file;
    if (const char* path = std::getenv("TESSALOOP_VIRTUAL_DEVICES"); path != nullptr && *path) {
        if (auto text = smallRegularFileText(path)) {
            if (auto parsed = parseVirtualDeviceFile(*text)) {
                file = std::move(*parsed);
            }
        }
    }
    return makeVirtualCaptureSystem(std::move(file), mainLoop);
}

}  // namespace platform::capture

#include "platform/capture/virtual_devices.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/json.h"
#include "platform/capture/device_file_fields.h"
#include "platform/capture/capture_session.h"

namespace platform::capture {
namespace {

class VirtualDevice final : public CaptureDevice {
  public:
    explicit VirtualDevice(VirtualDeviceSpec spec)
        : spec_(std::move(spec)), media_(std::make_shared<VirtualMediaSource>()) {
        media_->spec = spec_.media;
        media_->hasSound = spec_.media.sound.value_or(hasMediaType(kMediaTypeSound));
    }
    std::string uniqueID() const override { return spec_.id; }
    std::string localizedName() const override { return spec_.name; }
    std::string modelID() const override { return spec_.model; }
    std::string manufacturer() const override { return spec_.manufacturer; }
    std::int32_t transportType() const override { return spec_.transport; }
    std::vector<std::uint32_t> formatMediaTypes() const override { return spec_.mediaTypes; }
    bool hasMediaType(std::uint32_t mediaType) const override {
        if (mediaType == kMediaTypeMuxed) {
            return spec_.muxed;
        }
        for (auto type : spec_.mediaTypes) {
            if (type == mediaType) {
                return true;
            }
        }
        return false;
    }
    bool isSuspended() const override { return spec_.suspended; }
    const std::shared_ptr<VirtualMediaSource>& media() const { return media_; }

  private:
    VirtualDeviceSpec spec_;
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
        for (auto& spec : file.devices) {
            const double appear = spec.appearSeconds;
            const auto disappear = spec.disappearSeconds;
            const auto disconnect = spec.media.disconnectSeconds;
            const std::size_t index = devices_->all.size();
            devices_->all.push_back(std::make_shared<VirtualDevice>(std::move(spec)));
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

    DeviceInputResult makeDeviceInput(const DevicePtr& device) override {
        auto* ours = dynamic_cast<VirtualDevice*>(device.get());
        if (ours == nullptr) {
            return {nullptr, "The device is not available"};
        }
        const auto& source = ours->media();
        if (source->spec.deviceInputError) {
            return {nullptr, *source->spec.deviceInputError};
        }
        if (source->disconnected) {
            return {nullptr, "The device is no longer connected"};
        }
        return {makeVirtualDeviceInput(source), {}};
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
                                                           std::uint32_t mediaType,
                                                           DevicePosition) override {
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

std::optional<std::uint32_t> mediaTypeCode(const json::Value& v) {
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

// Milliseconds in the file, seconds in the spec; absent stays absent.
bool readSeconds(const json::Value& device, const char* key, std::optional<double>& out) {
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

std::optional<VirtualDeviceSpec> parseDevice(const json::Value& device) {
    if (!device.isObject()) {
        return std::nullopt;
    }
    VirtualDeviceSpec spec;
    if (!readString(device, "id", spec.id) || !readString(device, "name", spec.name) ||
        !readString(device, "model", spec.model) ||
        !readString(device, "manufacturer", spec.manufacturer) ||
        !readBool(device, "muxed", spec.muxed) || !readBool(device, "suspended", spec.suspended)) {
        return std::nullopt;
    }
    if (const json::Value* transport = device.find("transport")) {
        auto code = mediaTypeCode(*transport);  // same forms: integer or four characters
        if (!code) {
            return std::nullopt;
        }
        spec.transport = static_cast<std::int32_t>(*code);
    }
    if (const json::Value* types = device.find("mediaTypes")) {
        if (!types->isArray()) {
            return std::nullopt;
        }
        for (const auto& t : *types->asArray()) {
            auto code = mediaTypeCode(t);
            if (!code) {
                return std::nullopt;
            }
            spec.mediaTypes.push_back(*code);
        }
    }
    std::optional<double> appear;
    if (!readSeconds(device, "appearMs", appear) ||
        !readSeconds(device, "disappearMs", spec.disappearSeconds)) {
        return std::nullopt;
    }
    spec.appearSeconds = appear.value_or(0.0);
    auto media = parseVirtualMedia(device);
    if (!media) {
        return std::nullopt;
    }
    spec.media = std::move(*media);
    return spec;
}

}  // namespace

std::optional<VirtualDeviceFile> parseVirtualDeviceFile(std::string_view text) {
    auto document = json::readDocument(text);
    if (!document || !document->isObject()) {
        return std::nullopt;
    }
    VirtualDeviceFile file;
    if (const json::Value* auth = document->find("cameraAuthorization")) {
        const auto* code = auth->asInteger();
        if (code == nullptr || *code < std::numeric_limits<int>::min() ||
            *code > std::numeric_limits<int>::max()) {
            return std::nullopt;
        }
        file.cameraAuthorization = static_cast<int>(*code);
    }
    if (const json::Value* devices = document->find("devices")) {
        if (!devices->isArray()) {
            return std::nullopt;
        }
        for (const auto& d : *devices->asArray()) {
            auto spec = parseDevice(d);
            if (!spec) {
                return std::nullopt;
            }
            file.devices.push_back(std::move(*spec));
        }
    }
    return file;
}

std::unique_ptr<CaptureSystem> makeVirtualCaptureSystem(VirtualDeviceFile file, RunLoop& mainLoop) {
    return std::make_unique<VirtualCaptureSystem>(std::move(file), mainLoop);
}

std::unique_ptr<CaptureSystem> makeCaptureSystem(RunLoop& mainLoop) {
    VirtualDeviceFile file;
    if (const char* path = std::getenv("TESSALOOP_VIRTUAL_DEVICES"); path != nullptr && *path) {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            if (auto parsed = parseVirtualDeviceFile(text.str())) {
                file = std::move(*parsed);
            }
        }
    }
    return makeVirtualCaptureSystem(std::move(file), mainLoop);
}

}  // namespace platform::capture

// The capture system on Linux. No Linux service offers an attached phone's screen as a
// capture device, so real discovery finds nothing; alongside it, virtual devices described
// by the JSON file named in TESSALOOP_VIRTUAL_DEVICES stand in for attached devices (see
// docs/virtual-devices.md for the format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture/capture_device.h"
#include "platform/capture/virtual_media.h"
#include "platform/run_loop.h"

namespace platform::capture {

// One device of the file, as parsed.
struct VirtualDeviceDescription {
    std::string id;
    std::string name;
    std::string model;
    std::string manufacturer;
    std::int32_t transport = 0;
    std::vector<std::uint32_t> mediaTypes;  // one per format
    bool muxed = true;
    bool suspended = false;
    double appearSeconds = 0;                // after the capture system is created
    std::optional<double> disappearSeconds;  // absent: stays attached
    VirtualMediaDescription media;           // what recording it delivers
};

struct VirtualDeviceFile {
    int cameraAuthorization = AuthorizationStatus::authorized;
    std::vector<VirtualDeviceDescription> devices;
};

// The most a virtual-device file may hold: bytes, and devices.
inline constexpr std::size_t kMaxDeviceFileBytes = 1024 * 1024;
inline constexpr std::size_t kMaxVirtualDevices = 64;

// Parses the file's text. A malformed file, a device entry that is not valid, or more than
// kMaxVirtualDevices devices yield nullopt for the whole file: the caller then offers no
// devices.
std::optional<VirtualDeviceFile> parseVirtualDeviceFile(std::string_view text);

// The capture system with the given virtual devices. Their arrivals and departures are
// timers on `mainLoop`, counted from this call.
std::unique_ptr<CaptureSystem> makeVirtualCaptureSystem(VirtualDeviceFile file, RunLoop& mainLoop);

// The process's capture system: virtual devices from the file named by
// TESSALOOP_VIRTUAL_DEVICES when it is set and names a readable regular file of at most
// kMaxDeviceFileBytes, otherwise none (a FIFO, a device or a huge file is never read). Without a
// file the camera authorisation is 3 (Linux asks no permission for capture).
std::unique_ptr<CaptureSystem> makeCaptureSystem(RunLoop& mainLoop);

}  // namespace platform::capture

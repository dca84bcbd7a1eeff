// Capture devices and their discovery: the attached devices that can be recorded, as
// the capture service offers them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::capture {

// Four-character codes, most significant byte first.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr std::uint32_t kMediaTypeVideo = fourCharCode("vide");
inline constexpr std::uint32_t kMediaTypeSound = fourCharCode("soun");
inline constexpr std::uint32_t kMediaTypeMuxed = fourCharCode("muxx");

enum class DeviceType { external };

class CaptureDevice {
  public:
    virtual ~CaptureDevice() = default;
    virtual std::string uniqueID() const = 0;
    virtual std::string localizedName() const = 0;
    virtual std::string modelID() const = 0;
    virtual std::string manufacturer() const = 0;
    virtual std::int32_t transportType() const = 0;
    // One media-type code per format the device offers, in the device's order.
    virtual std::vector<std::uint32_t> formatMediaTypes() const = 0;
    virtual bool hasMediaType(std::uint32_t mediaType) const = 0;
    virtual bool isSuspended() const = 0;
};

using DevicePtr = std::shared_ptr<CaptureDevice>;

// A live view of the devices that match the session's parameters. The list changes
// while the main run loop runs, as devices come and go.
class DiscoverySession {
  public:
    virtual ~DiscoverySession() = default;
    virtual std::vector<DevicePtr> devices() const = 0;
};

class CaptureMedia;

// The user's capture authorisation, as the service reports it.
enum AuthorizationStatus : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

// The process's entry to the capture service.
class CaptureSystem {
  public:
    virtual ~CaptureSystem() = default;
    // Writes a 32-bit property of one of the capture hardware's objects (1 is the system
    // object); returns the service's status code (0 on success).
    virtual int setProperty(std::uint32_t object, std::uint32_t selector, std::uint32_t scope,
                            std::uint32_t element, std::uint32_t value) = 0;
    // A discovery session for the given device types and media type, at any position;
    // null when the service offers none.
    virtual std::unique_ptr<DiscoverySession> makeDiscoverySession(
        const std::vector<DeviceType>& types, std::uint32_t mediaType) = 0;
    // The user's capture authorisation for `mediaType`, one of AuthorizationStatus (other
    // values are possible). Never prompts.
    virtual int authorizationStatus(std::uint32_t mediaType) const = 0;
    // Sessions, device inputs and disconnect notifications for recording; null when this
    // system cannot record.
    virtual CaptureMedia* media() { return nullptr; }
};

}  // namespace platform::capture

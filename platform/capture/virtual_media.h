// What a virtual device delivers when it is recorded: frames (rate, a list of size
// segments, a delay before the first frame, or none at all), a sine tone, failures of its
// input and outputs, and a disconnect. See docs/virtual-devices.md for the keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/capture/capture_session.h"

namespace platform::capture {

struct VirtualFrameSegment {
    std::int64_t width = 1170;
    std::int64_t height = 2532;
    std::optional<double> seconds;  // absent: until the end
};

struct VirtualMediaDescription {
    double frameRate = 60;
    std::vector<VirtualFrameSegment> segments{VirtualFrameSegment{}};
    double firstFrameDelaySeconds = 0;
    bool frames = true;         // false: the device never delivers a frame
    std::optional<bool> sound;  // absent: the device has sound when it offers a 'soun' format
    double toneHz = 440;
    std::optional<std::string> deviceInputError;  // the input cannot be created
    bool refuseInput = false;                     // the session cannot add the device input
    bool refuseVideoOutput = false;               // ... the video data output
    bool refuseAudioOutput = false;               // ... the sound data output
    std::optional<double> disconnectSeconds;      // after the capture system is created
};

// Reads the media keys of one device entry; nullopt when one of them is malformed.
std::optional<VirtualMediaDescription> parseVirtualMedia(const common::json::Value& device);

// One virtual device's media, shared by its inputs and their sessions.
struct VirtualMediaSource {
    VirtualMediaDescription description;
    bool hasSound = false;
    std::atomic<bool> disconnected{false};  // set on the main thread, read by capture threads
};

// The device input of a virtual device.
std::shared_ptr<CaptureDeviceInput> makeVirtualDeviceInput(
    std::shared_ptr<VirtualMediaSource> source);

// A session that, while running, delivers the media of its virtual input to its outputs
// from capture threads of its own, each sample stamped on the host clock.
std::unique_ptr<CaptureSession> makeVirtualCaptureSession();

}  // namespace platform::capture

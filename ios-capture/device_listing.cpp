#include "ios-capture/device_listing.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "common/c_number.h"
#include "common/line_output.h"
#include "ios-capture/device_discovery.h"
#include "ios-capture/exit_status.h"

namespace ios_capture {

using platform::capture::CaptureDevice;

namespace {

std::string asciiLowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return text;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

std::string kindOf(const CaptureDevice& device) {
    // Only ASCII letters can fold into "ipad" or "iphone", so ASCII lower-casing suffices.
    const std::string joined = asciiLowercase(device.localizedName() + " " + device.modelID());
    if (contains(joined, "ipad")) {
        return "ipad";
    }
    if (contains(joined, "iphone")) {
        return "iphone";
    }
    return "ios";
}

bool isWireless(const std::string& transport) {
    const std::string lower = asciiLowercase(transport);
    return contains(lower, "wifi") || lower == "wlan" || lower == "airp";
}

bool hasAudio(const CaptureDevice& device) {
    for (auto type : device.formatMediaTypes()) {
        if (type == platform::capture::kMediaTypeSound) {
            return true;
        }
    }
    return device.hasMediaType(platform::capture::kMediaTypeMuxed);
}

}  // namespace

std::string cameraAccess(ToolState& state) {
    switch (state.system.authorizationStatus(platform::capture::kMediaTypeVideo)) {
        case platform::capture::AuthorizationStatus::notDetermined:
            return "notDetermined";
        case platform::capture::AuthorizationStatus::restricted:
            return "restricted";
        case platform::capture::AuthorizationStatus::denied:
            return "denied";
        case platform::capture::AuthorizationStatus::authorized:
            return "authorized";
        default:
            return "unknown";
    }
}

std::string fourCC(std::int32_t code) {
    const auto bits = static_cast<std::uint32_t>(code);
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>((bits >> shift) & 0xFF);
        if (byte > 0x7F) {
            return "";
        }
        text += static_cast<char>(byte);
    }
    const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isSpace(text.front())) {
        text.erase(text.begin());
    }
    while (!text.empty() && isSpace(text.back())) {
        text.pop_back();
    }
    return text;
}

common::json::Object describe(const CaptureDevice& device) {
    const std::string transport = fourCC(device.transportType());
    return common::json::Object{
        {"id", device.uniqueID()},
        {"name", device.localizedName()},
        {"model", device.modelID()},
        {"manufacturer", device.manufacturer()},
        {"kind", kindOf(device)},
        {"transport", transport},
        {"wireless", isWireless(transport)},
        {"hasAudio", hasAudio(device)},
    };
}

void printJSON(const common::json::Value& value) {
    if (auto text = common::json::write(value)) {
        common::writeLine(STDOUT_FILENO, *text);
    }
}

double listWaitSeconds(const std::vector<std::string>& arguments) {
    const auto wait = std::find(arguments.begin(), arguments.end(), "--wait");
    if (wait == arguments.end() || wait + 1 == arguments.end()) {
        return 1.2;
    }
    const auto milliseconds = common::parseCNumber(*(wait + 1));
    if (!milliseconds) {
        return 1.2;
    }
    if (std::isnan(*milliseconds)) {
        return 10;
    }
    return std::max(0.0, std::min(*milliseconds / 1000.0, 10.0));
}

int runList(ToolState& state) {
    allowScreenCaptureDevices(state);
    spin(state, listWaitSeconds(state.arguments), [&] { return !iosDevices(state).empty(); });
    common::json::Array devices;
    for (const auto& device : iosDevices(state)) {
        devices.emplace_back(describe(*device));
    }
    printJSON(common::json::Object{{"cameraAccess", cameraAccess(state)},
                                   {"devices", std::move(devices)}});
    return kExitOk;
}

}  // namespace ios_capture

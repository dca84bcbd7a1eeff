// The records exchanged with the host: the request it passes on the command line and
// the response the tool prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/window_system.h"

namespace window_resize {

// A window rectangle in global screen points (origin top left, y downwards).
struct Bounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    platform::windows::Rect rect() const { return {x, y, width, height}; }
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct ResizeRequest {
    std::uint32_t windowId = 0;
    Bounds expected;
    Bounds target;
    std::optional<std::int32_t> ownerPid;
    std::optional<std::string> windowTitle;
};

struct ResizeResponse {
    bool success = false;
    std::optional<std::string> reason;
    std::optional<Bounds> bounds;
    std::optional<std::int32_t> ownerPid;
    std::optional<std::string> windowTitle;
    friend bool operator==(const ResizeResponse&, const ResizeResponse&) = default;
};

// Reads a request with the record reader's rules: the top level must be an object,
// keys match exactly, unknown keys are ignored, null reads as absent, and every
// required key must hold a value of its type and range. nullopt on any violation.
std::optional<ResizeRequest> decodeResizeRequest(std::string_view text);

// The response as the record encoder writes it: compact, optional fields left out when absent,
// no line feed after it. nullopt when a value cannot be written (a non-finite
// number or a title that is not UTF-8).
std::optional<std::string> encodeResizeResponse(const ResizeResponse& response);

}  // namespace window_resize

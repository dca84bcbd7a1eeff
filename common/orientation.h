// The image-orientation codes: how a video frame must be turned to stand upright.
#pragma once

#include <cstdint>

namespace common {

enum class Orientation : std::uint32_t {
    up = 1,     // as stored
    down = 3,   // turned 180 degrees
    right = 6,  // stored turned 90 degrees clockwise; turn it back
    left = 8,   // stored turned 90 degrees counter-clockwise; turn it back
};

inline std::uint32_t code(Orientation o) {
    return static_cast<std::uint32_t>(o);
}

// True when the upright picture has width and height swapped relative to the stored one.
inline bool swapsAxes(Orientation o) {
    return o == Orientation::right || o == Orientation::left;
}

}  // namespace common

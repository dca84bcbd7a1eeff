#include "platform/video/range_expansion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace platform::video {

namespace {

// `anchor` keeps its place in the full range (`anchorTarget`); the rest scales about it.
RangeTable makeTable(int low, int high, int anchor, int anchorTarget) {
    RangeTable table{};
    const double scale = 255.0 / (high - low);
    for (int value = 0; value < 256; ++value) {
        const double expanded = std::round((value - anchor) * scale) + anchorTarget;
        table[static_cast<std::size_t>(value)] =
            static_cast<std::uint8_t>(std::clamp(expanded, 0.0, 255.0));
    }
    return table;
}

}  // namespace

const RangeTable& lumaRangeTable() {
    static const RangeTable table = makeTable(16, 235, 16, 0);
    return table;
}

const RangeTable& chromaRangeTable() {
    static const RangeTable table = makeTable(16, 240, 128, 128);
    return table;
}

void expandPlane(const std::uint8_t* source, int sourceStride, std::uint8_t* target,
                 int targetStride, int width, int height, const RangeTable& table) {
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* from = source + static_cast<std::ptrdiff_t>(y) * sourceStride;
        std::uint8_t* to = target + static_cast<std::ptrdiff_t>(y) * targetStride;
        for (int x = 0; x < width; ++x) {
            to[x] = table[from[x]];
        }
    }
}

}  // namespace platform::video

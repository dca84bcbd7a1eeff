// Expanding 8-bit video-range samples (luma 16..235, chroma 16..240) to the full 0..255
// range, for the common decoder output that needs nothing else.
#pragma once

#include <array>
#include <cstdint>

namespace platform::video {

using RangeTable = std::array<std::uint8_t, 256>;

// Tables for luma (16 -> 0, 235 -> 255) and chroma (16 -> 0, 128 -> 128, 240 -> 255);
// values outside the video range are clamped.
const RangeTable& lumaRangeTable();
const RangeTable& chromaRangeTable();

// Maps a width x height plane through `table` into `target`.
void expandPlane(const std::uint8_t* source, int sourceStride, std::uint8_t* target,
                 int targetStride, int width, int height, const RangeTable& table);

}  // namespace platform::video

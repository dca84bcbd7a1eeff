// The pictures that virtual devices deliver: a moving bar over a gradient, and the frame
// number as a row of black and white blocks that survives encoding and scaling.
#pragma once

#include <cstdint>

#include "platform/media/pixel_buffer.h"

namespace platform::capture {

// Where the frame number's bits sit in a frame of the given size: kFrameCodeBits blocks
// of `block` pixels in one row, bit 0 leftmost, starting at (block, block).
struct FrameCodeLayout {
    static constexpr int kBits = 16;
    std::int64_t block = 8;
    // Centre of bit `i`'s block.
    std::int64_t centreX(int i) const { return block * (1 + i) + block / 2; }
    std::int64_t centreY() const { return block + block / 2; }
};

FrameCodeLayout frameCodeLayout(std::int64_t width, std::int64_t height);

// Draws frame `frameNumber` (its low 16 bits are coded) into `buffer`, overwriting it.
void drawNumberedFrame(media::PixelBuffer& buffer, std::uint64_t frameNumber);

}  // namespace platform::capture

#include "platform/capture/numbered_frames.h"

#include <algorithm>

namespace platform::capture {
namespace {

constexpr std::uint32_t bgra(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    return 0xFF000000u | (static_cast<std::uint32_t>(r) << 16) |
           (static_cast<std::uint32_t>(g) << 8) | b;
}

}  // namespace

FrameCodeLayout frameCodeLayout(std::int64_t width, std::int64_t height) {
    FrameCodeLayout layout;
    const std::int64_t fitting = width / (FrameCodeLayout::kBits + 2);
    layout.block = std::max<std::int64_t>(1, std::min(fitting, std::min(width, height) / 12));
    return layout;
}

void drawNumberedFrame(media::PixelBuffer& buffer, std::uint64_t frameNumber) {
    const std::int64_t w = buffer.width();
    const std::int64_t h = buffer.height();
    const FrameCodeLayout layout = frameCodeLayout(w, h);
    const std::int64_t barWidth = std::max<std::int64_t>(4, w / 32);
    const std::int64_t barX =
        static_cast<std::int64_t>((frameNumber * 8) % static_cast<std::uint64_t>(w));
    for (std::int64_t y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(buffer.row(y));
        // A mid-grey vertical gradient keeps the code blocks' black and white apart.
        const auto shade = static_cast<std::uint8_t>(64 + (y * 128) / std::max<std::int64_t>(1, h));
        std::fill(row, row + w, bgra(shade, static_cast<std::uint8_t>(shade / 2 + 40), 96));
        std::fill(row + barX, row + std::min(w, barX + barWidth), bgra(40, 200, 240));
    }
    const std::int64_t top = layout.block;
    for (int bit = 0; bit < FrameCodeLayout::kBits; ++bit) {
        const bool set = ((frameNumber >> bit) & 1u) != 0;
        const std::uint32_t colour = set ? bgra(255, 255, 255) : bgra(0, 0, 0);
        const std::int64_t left = layout.block * (1 + bit);
        for (std::int64_t y = top; y < std::min(h, top + layout.block); ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(buffer.row(y));
            std::fill(row + std::min(w, left), row + std::min(w, left + layout.block), colour);
        }
    }
}

}  // namespace platform::capture

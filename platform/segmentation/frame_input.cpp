// The frame is first resized (and converted to RGB) in its stored orientation to the
// input size with the axes swapped when it lies on its side, then turned upright
// while it is converted to floats. Shrinking averages each output sample's block of
// source samples (an area filter), which costs one pass over the frame; the rare
// frame smaller than the input is enlarged with libswscale's bilinear filter.
#include "platform/segmentation/frame_input.h"

#include <algorithm>

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform::segmentation {

struct FrameInput::Context {
    SwsContext* sws = nullptr;  // reused while the frame size stays the same
    std::vector<std::uint8_t> rgb;
    std::vector<std::uint32_t> columnSums;
    ~Context() { sws_freeContext(sws); }
};

StoredPoint storedPointOf(int x, int y, int storedWidth, int storedHeight,
                          common::Orientation orientation) {
    switch (orientation) {
        case common::Orientation::up:
            return {x, y};
        case common::Orientation::down:
            return {storedWidth - 1 - x, storedHeight - 1 - y};
        // Shown turned 90 degrees clockwise: the stored left column is the upright top row.
        case common::Orientation::right:
            return {y, storedHeight - 1 - x};
        // Shown turned 90 degrees counter-clockwise.
        case common::Orientation::left:
            return {storedWidth - 1 - y, x};
    }
    return {x, y};
}

FrameInput::FrameInput(int inputWidth, int inputHeight)
    : width_(inputWidth), height_(inputHeight), context_(std::make_unique<Context>()) {}
FrameInput::~FrameInput() = default;

namespace {

// Area-averages a BGRA picture of at least width x height samples into RGB24.
void shrinkBgraToRgb(const std::uint8_t* src, int stride, int srcW, int srcH, int width, int height,
                     std::uint8_t* rgb, std::vector<std::uint32_t>& columnSums) {
    // Sums of every byte column (B, G, R and A of each sample): one plain loop that the
    // compiler vectorises.
    const std::size_t rowBytes = static_cast<std::size_t>(srcW) * 4;
    columnSums.resize(rowBytes);
    for (int oy = 0; oy < height; ++oy) {
        int y0 = static_cast<int>(std::int64_t{oy} * srcH / height);
        int y1 = static_cast<int>(std::int64_t{oy + 1} * srcH / height);
        std::fill(columnSums.begin(), columnSums.end(), 0u);
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* row = src + static_cast<std::size_t>(y) * stride;
            std::uint32_t* sums = columnSums.data();
            for (std::size_t i = 0; i < rowBytes; ++i)
                sums[i] += row[i];
        }
        for (int ox = 0; ox < width; ++ox) {
            int x0 = static_cast<int>(std::int64_t{ox} * srcW / width);
            int x1 = static_cast<int>(std::int64_t{ox + 1} * srcW / width);
            std::uint32_t r = 0, g = 0, b = 0;
            for (int x = x0; x < x1; ++x) {
                b += columnSums[4 * static_cast<std::size_t>(x)];
                g += columnSums[4 * static_cast<std::size_t>(x) + 1];
                r += columnSums[4 * static_cast<std::size_t>(x) + 2];
            }
            std::uint32_t count = static_cast<std::uint32_t>((x1 - x0) * (y1 - y0));
            std::uint8_t* out = rgb + (static_cast<std::size_t>(oy) * width + ox) * 3;
            out[0] = static_cast<std::uint8_t>((r + count / 2) / count);
            out[1] = static_cast<std::uint8_t>((g + count / 2) / count);
            out[2] = static_cast<std::uint8_t>((b + count / 2) / count);
        }
    }
}

}  // namespace

bool FrameInput::prepare(const video::Frame& frame, common::Orientation orientation,
                         std::span<float> out) {
    if (!frame.hasImage || frame.format != video::PixelFormat::bgra || !frame.planes[0] ||
        frame.width <= 0 || frame.height <= 0 || frame.strides[0] < frame.width * 4 ||
        out.size() != static_cast<std::size_t>(width_) * height_ * 3) {
        return false;
    }
    bool sideways = common::swapsAxes(orientation);
    int storedW = sideways ? height_ : width_;
    int storedH = sideways ? width_ : height_;
    context_->rgb.resize(static_cast<std::size_t>(storedW) * storedH * 3);
    if (frame.width >= storedW && frame.height >= storedH) {
        shrinkBgraToRgb(frame.planes[0], frame.strides[0], frame.width, frame.height, storedW,
                        storedH, context_->rgb.data(), context_->columnSums);
    } else {
        context_->sws = sws_getCachedContext(context_->sws, frame.width, frame.height,
                                             AV_PIX_FMT_BGRA, storedW, storedH, AV_PIX_FMT_RGB24,
                                             SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!context_->sws)
            return false;
        const std::uint8_t* srcPlanes[4] = {frame.planes[0], nullptr, nullptr, nullptr};
        int srcStrides[4] = {frame.strides[0], 0, 0, 0};
        std::uint8_t* dstPlanes[4] = {context_->rgb.data(), nullptr, nullptr, nullptr};
        int dstStrides[4] = {storedW * 3, 0, 0, 0};
        if (sws_scale(context_->sws, srcPlanes, srcStrides, 0, frame.height, dstPlanes,
                      dstStrides) != storedH) {
            return false;
        }
    }
    constexpr float kUnit = 1.0f / 255.0f;
    float* dst = out.data();
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            StoredPoint p = storedPointOf(x, y, storedW, storedH, orientation);
            const std::uint8_t* px =
                context_->rgb.data() + (static_cast<std::size_t>(p.y) * storedW + p.x) * 3;
            *dst++ = px[0] * kUnit;
            *dst++ = px[1] * kUnit;
            *dst++ = px[2] * kUnit;
        }
    }
    return true;
}

}  // namespace platform::segmentation

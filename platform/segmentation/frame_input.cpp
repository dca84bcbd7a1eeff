// The frame is first resized (and converted to RGB) in its stored orientation to the
// input size with the axes swapped when it lies on its side, then turned upright
// while it is converted to floats.
#include "platform/segmentation/frame_input.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform::segmentation {

struct FrameInput::Context {
    SwsContext* sws = nullptr;  // reused while the frame size stays the same
    std::vector<std::uint8_t> rgb;
    ~Context() { sws_freeContext(sws); }
};

StoredPoint storedPointOf(int x, int y, int storedWidth, int storedHeight, common::Orientation orientation) {
    switch (orientation) {
        case common::Orientation::up: return {x, y};
        case common::Orientation::down: return {storedWidth - 1 - x, storedHeight - 1 - y};
        // Shown turned 90 degrees clockwise: the stored left column is the upright top row.
        case common::Orientation::right: return {y, storedHeight - 1 - x};
        // Shown turned 90 degrees counter-clockwise.
        case common::Orientation::left: return {storedWidth - 1 - y, x};
    }
    return {x, y};
}

FrameInput::FrameInput(int inputWidth, int inputHeight)
    : width_(inputWidth), height_(inputHeight), context_(std::make_unique<Context>()) {}
FrameInput::~FrameInput() = default;

bool FrameInput::prepare(const video::Frame& frame, common::Orientation orientation, std::span<float> out) {
    if (!frame.hasImage || frame.format != video::PixelFormat::bgra || !frame.planes[0] || frame.width <= 0 ||
        frame.height <= 0 || frame.strides[0] < frame.width * 4 ||
        out.size() != static_cast<std::size_t>(width_) * height_ * 3) {
        return false;
    }
    bool sideways = common::swapsAxes(orientation);
    int storedW = sideways ? height_ : width_;
    int storedH = sideways ? width_ : height_;
    context_->sws = sws_getCachedContext(context_->sws, frame.width, frame.height, AV_PIX_FMT_BGRA, storedW,
                                         storedH, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
    if (!context_->sws) return false;
    context_->rgb.resize(static_cast<std::size_t>(storedW) * storedH * 3);
    const std::uint8_t* srcPlanes[4] = {frame.planes[0], nullptr, nullptr, nullptr};
    int srcStrides[4] = {frame.strides[0], 0, 0, 0};
    std::uint8_t* dstPlanes[4] = {context_->rgb.data(), nullptr, nullptr, nullptr};
    int dstStrides[4] = {storedW * 3, 0, 0, 0};
    if (sws_scale(context_->sws, srcPlanes, srcStrides, 0, frame.height, dstPlanes, dstStrides) != storedH) {
        return false;
    }
    constexpr float kUnit = 1.0f / 255.0f;
    float* dst = out.data();
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            StoredPoint p = storedPointOf(x, y, storedW, storedH, orientation);
            const std::uint8_t* px = context_->rgb.data() + (static_cast<std::size_t>(p.y) * storedW + p.x) * 3;
            *dst++ = px[0] * kUnit;
            *dst++ = px[1] * kUnit;
            *dst++ = px[2] * kUnit;
        }
    }
    return true;
}

}  // namespace platform::segmentation

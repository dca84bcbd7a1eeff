#include "platform/media_writer/frame_compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/media_writer/ffmpeg_handles.h"

namespace platform::media_writer {
namespace {

class SwscaleCompositor final : public FrameCompositor {
  public:
    bool render(const media::PixelBuffer& source, const Placement& placement,
                media::PixelBuffer& destination) override {
        const std::int64_t dw = destination.width();
        const std::int64_t dh = destination.height();
        // Whole-pixel rectangle of the scaled frame, clipped to the destination.
        const auto left = std::clamp<std::int64_t>(std::llround(placement.x), 0, dw);
        const auto top = std::clamp<std::int64_t>(std::llround(placement.y), 0, dh);
        const auto right = std::clamp<std::int64_t>(
            std::llround(placement.x + source.width() * placement.scale), left, dw);
        const auto bottom = std::clamp<std::int64_t>(
            std::llround(placement.y + source.height() * placement.scale), top, dh);
        const int sw = static_cast<int>(right - left);
        const int sh = static_cast<int>(bottom - top);

        // Opaque black: B, G, R zero and alpha 255.
        for (std::int64_t y = 0; y < dh; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(destination.row(y));
            std::fill(row, row + dw, 0xFF000000u);
        }
        if (sw <= 0 || sh <= 0) {
            return true;  // the frame shrank to nothing: black is the whole picture
        }
        scaler_.reset(sws_getCachedContext(
            scaler_.release(), static_cast<int>(source.width()), static_cast<int>(source.height()),
            AV_PIX_FMT_BGRA, sw, sh, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!scaler_) {
            return false;
        }
        const std::uint8_t* srcPlanes[1] = {source.data()};
        const int srcStrides[1] = {static_cast<int>(source.bytesPerRow())};
        std::uint8_t* dstPlanes[1] = {destination.row(top) + left * 4};
        const int dstStrides[1] = {static_cast<int>(destination.bytesPerRow())};
        sws_scale(scaler_.get(), srcPlanes, srcStrides, 0, static_cast<int>(source.height()),
                  dstPlanes, dstStrides);
        return true;
    }

  private:
    SwsPtr scaler_;  // reused while source and target sizes stay the same
};

}  // namespace

std::unique_ptr<FrameCompositor> makeSwscaleCompositor() {
    return std::make_unique<SwscaleCompositor>();
}

}  // namespace platform::media_writer

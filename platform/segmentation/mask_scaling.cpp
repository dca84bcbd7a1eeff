// Mask resampling on libswscale: 8-bit grey to 8-bit grey with the Lanczos filter.
#include <algorithm>
#include <vector>

#include "platform/segmentation/person_segmenter.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform::segmentation {

struct MaskScaler::Context {
    SwsContext* sws = nullptr;  // reused while the sizes stay the same
    std::vector<std::uint8_t> padded;
    ~Context() { sws_freeContext(sws); }
};

MaskScaler::MaskScaler() : context_(std::make_unique<Context>()) {}
MaskScaler::~MaskScaler() = default;

bool MaskScaler::scale(const MaskView& source, std::uint8_t* destination, int width, int height) {
    if (!source.holdsPicture() || width <= 0 || height <= 0) {
        return false;
    }
    if (source.width == width && source.height == height) {
        for (int y = 0; y < height; ++y) {
            std::copy_n(source.data + static_cast<std::size_t>(y) * source.bytesPerRow, width,
                        destination + static_cast<std::size_t>(y) * width);
        }
        return true;
    }
    context_->sws = sws_getCachedContext(context_->sws, source.width, source.height,
                                         AV_PIX_FMT_GRAY8, width, height, AV_PIX_FMT_GRAY8,
                                         SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (!context_->sws)
        return false;
    // The whole range 0..255 is meaningful in a mask: keep it full on both sides.
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(context_->sws, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
    const std::uint8_t* srcPlanes[4] = {source.data, nullptr, nullptr, nullptr};
    int srcStrides[4] = {source.bytesPerRow, 0, 0, 0};
    std::uint8_t* dstPlanes[4] = {destination, nullptr, nullptr, nullptr};
    int dstStrides[4] = {width, 0, 0, 0};
    return sws_scale(context_->sws, srcPlanes, srcStrides, 0, source.height, dstPlanes,
                     dstStrides) == height;
}

}  // namespace platform::segmentation

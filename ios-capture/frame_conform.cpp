#include "ios-capture/frame_conform.h"

#include <algorithm>

namespace ios_capture {

OutputSize evenOutputSize(std::int64_t width, std::int64_t height) {
    return {width & ~std::int64_t{1}, height & ~std::int64_t{1}};
}

std::int64_t averageBitRate(OutputSize size) {
    return std::max<std::int64_t>(size.width * size.height * 8, 4000000);
}

ConformGeometry conformGeometry(std::int64_t frameWidth, std::int64_t frameHeight,
                                double outputWidth, double outputHeight) {
    ConformGeometry g;
    const auto w = static_cast<double>(frameWidth);
    const auto h = static_cast<double>(frameHeight);
    g.scale = std::min(outputWidth / w, outputHeight / h);
    g.drawnWidth = w * g.scale;
    g.drawnHeight = h * g.scale;
    g.offsetX = (outputWidth - g.drawnWidth) * 0.5;
    g.offsetY = (outputHeight - g.drawnHeight) * 0.5;
    return g;
}

}  // namespace ios_capture

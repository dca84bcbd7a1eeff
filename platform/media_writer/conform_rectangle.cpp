#include "platform/media_writer/conform_rectangle.h"

#include <algorithm>
#include <cmath>

#include "platform/media_writer/asset_writer.h"

namespace platform::media_writer {
namespace {

// `v` rounded to the nearest even whole number within [0, limit rounded down to even].
int evenWithin(double v, int limit) {
    if (!std::isfinite(v)) {
        return 0;
    }
    const double halves = std::round(v / 2);
    const double bounded = std::clamp(halves * 2, 0.0, static_cast<double>(limit & ~1));
    return static_cast<int>(bounded);
}

}  // namespace

PictureRectangle conformRectangle(std::int64_t frameWidth, std::int64_t frameHeight,
                                  const Placement& placement, int pictureWidth, int pictureHeight) {
    PictureRectangle r;
    r.left = evenWithin(placement.x, pictureWidth);
    r.top = evenWithin(placement.y, pictureHeight);
    const int right = std::max(
        r.left,
        evenWithin(placement.x + static_cast<double>(frameWidth) * placement.scale, pictureWidth));
    const int bottom =
        std::max(r.top, evenWithin(placement.y + static_cast<double>(frameHeight) * placement.scale,
                                   pictureHeight));
    r.width = right - r.left;
    r.height = bottom - r.top;
    if (r.width == 0 || r.height == 0) {
        return PictureRectangle{};
    }
    return r;
}

}  // namespace platform::media_writer

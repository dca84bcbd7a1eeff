#include "person-segmentation/geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/rounding.h"

namespace person_segmentation {

std::optional<common::Orientation> orientationOf(const platform::video::Transform& transform) {
    double angle = std::atan2(transform.b, transform.a) * 180.0 / std::numbers::pi;
    if (!std::isfinite(angle))
        return std::nullopt;
    double k = common::roundHalfAwayFromZero(angle / 90.0);
    if (k == 0)
        return common::Orientation::up;
    if (k == 1)
        return common::Orientation::right;
    if (k == -1)
        return common::Orientation::left;
    return common::Orientation::down;  // k is 2 or -2
}

std::optional<MaskSize> maskSizeOf(double naturalWidth, double naturalHeight,
                                   common::Orientation orientation, std::int64_t maxSide) {
    bool rotated = common::swapsAxes(orientation);
    double displayWidth = rotated ? naturalHeight : naturalWidth;
    double displayHeight = rotated ? naturalWidth : naturalHeight;
    if (!(displayWidth > 0 && displayHeight > 0) || !std::isfinite(displayWidth) ||
        !std::isfinite(displayHeight)) {
        return std::nullopt;
    }
    double scale =
        std::min(static_cast<double>(maxSide) / std::max(displayWidth, displayHeight), 1.0);
    auto side = [&](double length) {
        return std::max<std::int64_t>(
            static_cast<std::int64_t>(common::roundHalfAwayFromZero(length * scale)), 16);
    };
    return MaskSize{side(displayWidth), side(displayHeight)};
}

}  // namespace person_segmentation

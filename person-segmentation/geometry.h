// How the upright mask relates to the stored frames: the orientation from the track's
// display transform, and the mask size from the upright size and the largest side.
#pragma once

#include <cstdint>
#include <optional>

#include "common/orientation.h"
#include "platform/video/video_asset.h"

namespace person_segmentation {

// atan2(b, a) in degrees, rounded to a quarter turn (halves away from zero).
// nullopt when the transform holds non-finite values.
std::optional<common::Orientation> orientationOf(const platform::video::Transform& transform);

struct MaskSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The upright size scaled so that its longer side is at most `maxSide` (never
// enlarged), each side rounded half away from zero and raised to 16 at least.
// nullopt when either upright side is not positive.
std::optional<MaskSize> maskSizeOf(double naturalWidth, double naturalHeight,
                                   common::Orientation orientation, std::int64_t maxSide);

}  // namespace person_segmentation

// The display transform of a track from FFmpeg's display matrix side data.
#pragma once

#include <cstdint>

#include "platform/video/video_asset.h"

namespace platform::video {

// `matrix` is a 3x3 display matrix in row order [a b u; c d v; x y w], with a, b, c, d,
// x, y in 16.16 fixed point (as stored in an MP4 track header). It maps a stored pixel
// (p, q) to the shown (p', q') as (p q 1) * matrix, which is exactly the Transform
// convention: x' = a x + c y + tx, y' = b x + d y + ty.
Transform transformFromDisplayMatrix(const std::int32_t matrix[9]);

}  // namespace platform::video

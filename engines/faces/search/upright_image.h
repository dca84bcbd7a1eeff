// Turning a stored grey picture upright and making reduced copies of it for detection.
#pragma once

#include <cstdint>
#include <vector>

#include "common/orientation.h"
#include "platform/faces/face_detector.h"

namespace engines::faces {

using platform::faces::GrayImage;

// A grey picture that either points into the caller's pixels or owns a copy.
struct OwnedGrayImage {
    std::vector<std::uint8_t> storage;
    GrayImage view;
};

// `image` turned upright by `orientation`. For Orientation::up no pixels are copied: the
// view points into `image` (and is in video range when `image` is). A copy is always in
// full range.
OwnedGrayImage uprightImage(const GrayImage& image, common::Orientation orientation);

// `image` reduced by the whole factor `factor` (each pixel the mean of a factor × factor
// block of full-range samples), at least 1 × 1, always in full range. `factor` 1 gives a
// view of a full-range `image` itself and a full-range copy of a video-range one.
OwnedGrayImage reducedImage(const GrayImage& image, int factor);

// A rectangle of pixels: left, top, width, height.
struct PixelRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

// The part of the stored `image` that shows `uprightRegion` of the upright picture, as a
// view into `image` (no pixels copied). The region must lie inside the upright picture.
GrayImage storedRegion(const GrayImage& image, common::Orientation orientation,
                       const PixelRect& uprightRegion);

// `image` turned upright and reduced by `factor` in one go, in full range.
OwnedGrayImage uprightReducedImage(const GrayImage& image, common::Orientation orientation,
                                   int factor);

}  // namespace engines::faces

// Where a frame of another size lands in the encoder's 4:2:0 picture: the placement's
// rectangle with its corners rounded to even pixels (whole chroma samples) and clipped to
// the picture.
#pragma once

#include <cstdint>

namespace platform::media_writer {

struct Placement;

struct PictureRectangle {
    int left = 0;
    int top = 0;
    int width = 0;  // all four 0 when nothing of the frame is left to draw
    int height = 0;
    bool operator==(const PictureRectangle&) const = default;
};

// The rectangle that a `frameWidth` × `frameHeight` frame covers when drawn by
// `placement` into a `pictureWidth` × `pictureHeight` picture. Every corner is rounded to
// the nearest even pixel (halves away from zero) and kept inside the picture, so the
// result is at most one pixel off the exact placement on each side.
PictureRectangle conformRectangle(std::int64_t frameWidth, std::int64_t frameHeight,
                                  const Placement& placement, int pictureWidth, int pictureHeight);

}  // namespace platform::media_writer

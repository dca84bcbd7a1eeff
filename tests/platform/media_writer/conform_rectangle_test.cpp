// Where a frame of another size lands in the 4:2:0 picture.
#include "platform/media_writer/conform_rectangle.h"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/media_writer/asset_writer.h"

namespace platform::media_writer {
namespace {

TEST(ConformRectangle, CornersAreEvenAndInsideThePicture) {
    struct Case {
        const char* what;
        std::int64_t frameW, frameH;
        Placement placement;
        int pictureW, pictureH;
        PictureRectangle expected;
    } cases[] = {
        // 2556 × 1179 in 1178 × 2556: 1178 × ~543.37 with bands of ~1006.31 rows.
        {"rotation", 2556, 1179, {1178.0 / 2556.0, 0, 1006.3134}, 1178, 2556, {0, 1006, 1178, 544}},
        // 1179 × 2556 in 1178 × 2556: bands of ~1.08 rows become 2 above and below.
        {"odd width", 1179, 2556, {1178.0 / 1179.0, 0, 1.0840}, 1178, 2556, {0, 2, 1178, 2552}},
        {"pillar box", 589, 2556, {1, 294.5, 0}, 1178, 2556, {294, 0, 590, 2556}},
        {"same size", 118, 256, {1, 0, 0}, 118, 256, {0, 0, 118, 256}},
        {"odd picture", 101, 51, {1, 0, 0}, 101, 51, {0, 0, 100, 50}},
        {"clipped right", 100, 100, {1, 60, 0}, 100, 100, {60, 0, 40, 100}},
        {"clipped left", 100, 100, {1, -40, 0}, 100, 100, {0, 0, 60, 100}},
        {"off the picture", 100, 100, {1, 200, 0}, 100, 100, {0, 0, 0, 0}},
        {"thinner than a chroma sample", 100, 1, {1, 0, 9.6}, 100, 100, {0, 0, 0, 0}},
        {"not a number", 100, 100, {1, std::nan(""), 0}, 100, 100, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const PictureRectangle r =
            conformRectangle(c.frameW, c.frameH, c.placement, c.pictureW, c.pictureH);
        EXPECT_EQ(r, c.expected) << c.what << ": " << r.left << "," << r.top << " " << r.width
                                 << "x" << r.height;
        EXPECT_EQ(r.left % 2, 0) << c.what;
        EXPECT_EQ(r.top % 2, 0) << c.what;
        EXPECT_LE(r.left + r.width, c.pictureW) << c.what;
        EXPECT_LE(r.top + r.height, c.pictureH) << c.what;
    }
}

}  // namespace
}  // namespace platform::media_writer

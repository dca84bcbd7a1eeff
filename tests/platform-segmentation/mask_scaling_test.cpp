// Mask resampling and the upright-point mapping used for the network input.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/segmentation/frame_input.h"
#include "platform/segmentation/person_segmenter.h"

namespace seg = platform::segmentation;
using common::Orientation;

namespace {

TEST(MaskScaler, KeepsTheFullRangeAndEachAxisOnItsOwn) {
    // Left half 0, right half 255, in a 64 x 32 mask with 8 bytes of row padding.
    const int w = 64, h = 32, stride = 72;
    std::vector<std::uint8_t> src(static_cast<std::size_t>(stride) * h, 7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            src[y * stride + x] = x < w / 2 ? 0 : 255;
    seg::MaskScaler scaler;
    for (auto [ow, oh] :
         {std::pair{512, 16}, std::pair{16, 512}, std::pair{17, 23}, std::pair{1024, 1024}}) {
        std::vector<std::uint8_t> dst(static_cast<std::size_t>(ow) * oh, 1);
        ASSERT_TRUE(scaler.scale({src.data(), w, h, stride}, dst.data(), ow, oh))
            << ow << "x" << oh;
        for (int y = 0; y < oh; ++y) {
            EXPECT_EQ(dst[y * ow], 0) << ow << "x" << oh;
            EXPECT_EQ(dst[y * ow + ow - 1], 255) << ow << "x" << oh;
        }
    }
}

TEST(MaskScaler, ConstantStaysConstant) {
    std::vector<std::uint8_t> src(256 * 144, 200);
    std::vector<std::uint8_t> dst(512 * 288);
    seg::MaskScaler scaler;
    ASSERT_TRUE(scaler.scale({src.data(), 256, 144, 256}, dst.data(), 512, 288));
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](std::uint8_t v) { return v == 200; }));
}

TEST(MaskScaler, RefusesBadSources) {
    std::vector<std::uint8_t> dst(16 * 16);
    seg::MaskScaler scaler;
    EXPECT_FALSE(scaler.scale({nullptr, 16, 16, 16}, dst.data(), 16, 16));
    std::vector<std::uint8_t> src(16 * 16);
    EXPECT_FALSE(scaler.scale({src.data(), 16, 16, 8}, dst.data(), 16, 16));
    EXPECT_FALSE(scaler.scale({src.data(), 0, 16, 16}, dst.data(), 16, 16));
}

TEST(FrameInput, UprightPointOfEachOrientation) {
    // A stored 4 x 2 picture; the upright one is 2 x 4 when turned.
    EXPECT_EQ(seg::storedPointOf(1, 0, 4, 2, Orientation::up).x, 1);
    auto down = seg::storedPointOf(0, 0, 4, 2, Orientation::down);
    EXPECT_EQ(down.x, 3);
    EXPECT_EQ(down.y, 1);
    // Turned clockwise to show: the upright top-left comes from the stored bottom-left.
    auto right = seg::storedPointOf(0, 0, 4, 2, Orientation::right);
    EXPECT_EQ(right.x, 0);
    EXPECT_EQ(right.y, 1);
    // ... and the upright top-right from the stored top-left.
    right = seg::storedPointOf(1, 0, 4, 2, Orientation::right);
    EXPECT_EQ(right.x, 0);
    EXPECT_EQ(right.y, 0);
    // Turned counter-clockwise: the upright top-left comes from the stored top-right.
    auto left = seg::storedPointOf(0, 0, 4, 2, Orientation::left);
    EXPECT_EQ(left.x, 3);
    EXPECT_EQ(left.y, 0);
}

TEST(FrameInput, TurnsAndScalesToRgbFloats) {
    // A stored 8 x 4 BGRA picture: red on the left half, blue on the right.
    const int w = 8, h = 4;
    std::vector<std::uint8_t> px(w * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(y * w + x) * 4];
            p[0] = x < w / 2 ? 0 : 255;  // B
            p[1] = 0;                    // G
            p[2] = x < w / 2 ? 255 : 0;  // R
            p[3] = 255;
        }
    platform::video::Frame frame;
    frame.hasImage = true;
    frame.format = platform::video::PixelFormat::bgra;
    frame.width = w;
    frame.height = h;
    frame.planes[0] = px.data();
    frame.strides[0] = w * 4;

    // Upright after a clockwise turn: red (the stored left) is on top.
    seg::FrameInput input(4, 8);
    std::vector<float> out(4 * 8 * 3);
    ASSERT_TRUE(input.prepare(frame, Orientation::right, out));
    EXPECT_NEAR(out[0], 1.0f, 0.02f);                    // top-left R
    EXPECT_NEAR(out[2], 0.0f, 0.02f);                    // top-left B
    EXPECT_NEAR(out[(7 * 4 + 3) * 3 + 2], 1.0f, 0.02f);  // bottom-right B
    EXPECT_NEAR(out[(7 * 4 + 3) * 3 + 0], 0.0f, 0.02f);

    frame.hasImage = false;
    EXPECT_FALSE(input.prepare(frame, Orientation::up, out));
}

}  // namespace

// The network input made from 4:2:0 frames: the upright mapping, area averaging, the
// conversion with each frame's matrix and range, small frames, and refused frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include "engines/segmentation/image/frame_input.h"

namespace seg = engines::segmentation;
namespace video = platform::video;
using common::Orientation;

namespace {

// A 4:2:0 picture of width x height whose planes the test fills.
struct Yuv420 {
    int width, height;
    std::vector<std::uint8_t> y, cb, cr;

    Yuv420(int w, int h, std::uint8_t luma, std::uint8_t blue, std::uint8_t red)
        : width(w),
          height(h),
          y(static_cast<std::size_t>(w) * h, luma),
          cb(static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2), blue),
          cr(cb.size(), red) {}

    int chromaWidth() const { return (width + 1) / 2; }

    video::Frame frame(bool fullRange, video::YuvMatrix matrix = video::YuvMatrix::bt601) const {
        video::Frame f;
        f.hasImage = true;
        f.format = video::PixelFormat::yuv420AnyRange;
        f.fullRange = fullRange;
        f.matrix = matrix;
        f.width = width;
        f.height = height;
        f.planes[0] = y.data();
        f.planes[1] = cb.data();
        f.planes[2] = cr.data();
        f.strides[0] = width;
        f.strides[1] = f.strides[2] = chromaWidth();
        return f;
    }
};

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
    // A stored 8 x 4 picture in full-range BT.601: red on the left half, blue on the right.
    Yuv420 picture(8, 4, 0, 0, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            picture.y[y * 8 + x] = x < 4 ? 76 : 29;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            picture.cb[y * 4 + x] = x < 2 ? 85 : 255;
            picture.cr[y * 4 + x] = x < 2 ? 255 : 107;
        }
    video::Frame frame = picture.frame(true);

    // Upright after a clockwise turn: red (the stored left) is on top.
    seg::FrameInput input(4, 8);
    std::vector<float> out(4 * 8 * 3);
    ASSERT_TRUE(input.prepare(frame, Orientation::right, out));
    EXPECT_NEAR(out[0], 1.0f, 0.02f);                    // top-left R
    EXPECT_NEAR(out[2], 0.0f, 0.02f);                    // top-left B
    EXPECT_NEAR(out[(7 * 4 + 3) * 3 + 2], 1.0f, 0.02f);  // bottom-right B
    EXPECT_NEAR(out[(7 * 4 + 3) * 3 + 0], 0.0f, 0.02f);

    // Turned the other way, red is at the bottom; upside down, on the right.
    ASSERT_TRUE(input.prepare(frame, Orientation::left, out));
    EXPECT_NEAR(out[0], 0.0f, 0.02f);
    EXPECT_NEAR(out[(7 * 4) * 3 + 0], 1.0f, 0.02f);
    seg::FrameInput flat(8, 4);
    std::vector<float> same(8 * 4 * 3);
    ASSERT_TRUE(flat.prepare(frame, Orientation::down, same));
    EXPECT_NEAR(same[0], 0.0f, 0.02f);
    EXPECT_NEAR(same[7 * 3], 1.0f, 0.02f);

    frame.hasImage = false;
    EXPECT_FALSE(input.prepare(frame, Orientation::up, out));
}

struct ColourCase {
    std::string name;
    std::uint8_t y, cb, cr;
    bool fullRange;
    video::YuvMatrix matrix;
    float r, g, b;
};

void PrintTo(const ColourCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameInputColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(FrameInputColour, ConvertsWithTheFramesMatrixAndRange) {
    const ColourCase& c = GetParam();
    // Larger than the input, so that it is shrunk by averaging; and smaller, so that
    // libswscale enlarges it: both ways give the same colour.
    for (int side : {64, 6}) {
        Yuv420 picture(side, side, c.y, c.cb, c.cr);
        seg::FrameInput input(16, 16);
        std::vector<float> out(16 * 16 * 3);
        ASSERT_TRUE(input.prepare(picture.frame(c.fullRange, c.matrix), Orientation::up, out));
        for (std::size_t i = 0; i < out.size(); i += 3) {
            ASSERT_NEAR(out[i], c.r, 0.02f) << side;
            ASSERT_NEAR(out[i + 1], c.g, 0.02f) << side;
            ASSERT_NEAR(out[i + 2], c.b, 0.02f) << side;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Colours, FrameInputColour,
    ::testing::Values(
        ColourCase{"VideoRangeBlack", 16, 128, 128, false, video::YuvMatrix::bt601, 0, 0, 0},
        ColourCase{"VideoRangeWhite", 235, 128, 128, false, video::YuvMatrix::bt601, 1, 1, 1},
        ColourCase{"FullRangeGrey", 128, 128, 128, true, video::YuvMatrix::bt601, 0.502f, 0.502f,
                   0.502f},
        ColourCase{"Bt601VideoRangeRed", 81, 90, 240, false, video::YuvMatrix::bt601, 1, 0, 0},
        ColourCase{"Bt709VideoRangeRed", 63, 102, 240, false, video::YuvMatrix::bt709, 1, 0, 0},
        ColourCase{"Bt709VideoRangeGreen", 173, 42, 26, false, video::YuvMatrix::bt709, 0, 1, 0},
        ColourCase{"Bt2020VideoRangeBlue", 29, 240, 119, false, video::YuvMatrix::bt2020, 0, 0, 1}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return info.param.name; });

TEST(FrameInput, AveragesEachBlock) {
    // A luma checkerboard averages to mid-grey; a step between two columns of blocks
    // stays a step.
    Yuv420 picture(512, 288, 0, 128, 128);
    for (int y = 0; y < 288; ++y)
        for (int x = 0; x < 512; ++x)
            picture.y[y * 512 + x] = x < 256 ? ((x + y) % 2) * 255 : 200;
    seg::FrameInput input(256, 144);
    std::vector<float> out(256 * 144 * 3);
    ASSERT_TRUE(input.prepare(picture.frame(true), Orientation::up, out));
    for (int y = 0; y < 144; ++y) {
        for (int x = 0; x < 256; ++x) {
            float expected = x < 128 ? 127.5f / 255 : 200.0f / 255;
            ASSERT_NEAR(out[(y * 256 + x) * 3], expected, 1e-4f) << x << "," << y;
        }
    }
}

TEST(FrameInput, EachSampleIsTheMeanOfItsBlock) {
    // Varied luma on grey chroma in full range, so that each output sample is its
    // block's mean / 255: sizes whose rows are not a multiple of any vector width, blocks
    // of two sizes along each axis, and one tall enough for 32-bit column sums.
    struct Case {
        int width, height, outWidth, outHeight;
    };
    for (const Case c : {Case{1283, 725, 256, 144}, Case{1920, 1080, 256, 144},
                         Case{997, 300, 256, 144}, Case{300, 40000, 17, 9}}) {
        Yuv420 picture(c.width, c.height, 0, 128, 128);
        std::uint32_t state = 12345;
        for (auto& v : picture.y) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<std::uint8_t>(state >> 24);
        }
        seg::FrameInput input(c.outWidth, c.outHeight);
        std::vector<float> out(static_cast<std::size_t>(c.outWidth) * c.outHeight * 3);
        ASSERT_TRUE(input.prepare(picture.frame(true), Orientation::up, out));
        for (int oy = 0; oy < c.outHeight; ++oy) {
            const int y0 = static_cast<int>(std::int64_t{oy} * c.height / c.outHeight);
            const int y1 = static_cast<int>(std::int64_t{oy + 1} * c.height / c.outHeight);
            for (int ox = 0; ox < c.outWidth; ++ox) {
                const int x0 = static_cast<int>(std::int64_t{ox} * c.width / c.outWidth);
                const int x1 = static_cast<int>(std::int64_t{ox + 1} * c.width / c.outWidth);
                double sum = 0;
                for (int y = y0; y < y1; ++y)
                    for (int x = x0; x < x1; ++x)
                        sum += picture.y[static_cast<std::size_t>(y) * c.width + x];
                const double mean = sum / ((x1 - x0) * (y1 - y0)) / 255;
                ASSERT_NEAR(out[(static_cast<std::size_t>(oy) * c.outWidth + ox) * 3], mean, 1e-5)
                    << c.width << "x" << c.height << " at " << ox << "," << oy;
            }
        }
    }
}

TEST(FrameInput, ExtremeShapes) {
    // One sample, and a strip far wider than the input but shorter: a uniform colour
    // stays uniform whichever way each axis is resized.
    for (auto [w, h] : {std::pair{1, 1}, std::pair{10000, 10}, std::pair{10, 10000}}) {
        Yuv420 picture(w, h, 200, 128, 128);
        seg::FrameInput input(256, 144);
        std::vector<float> out(256 * 144 * 3);
        ASSERT_TRUE(input.prepare(picture.frame(true), Orientation::up, out)) << w << "x" << h;
        auto [lo, hi] = std::minmax_element(out.begin(), out.end());
        EXPECT_NEAR(*lo, 200.0f / 255, 0.01f) << w << "x" << h;
        EXPECT_NEAR(*hi, 200.0f / 255, 0.01f) << w << "x" << h;
    }
}

TEST(FrameInput, RefusesWhatItCannotRead) {
    Yuv420 picture(32, 32, 100, 128, 128);
    seg::FrameInput input(16, 16);
    std::vector<float> out(16 * 16 * 3);
    ASSERT_TRUE(input.prepare(picture.frame(true), Orientation::up, out));

    video::Frame bgra = picture.frame(true);
    bgra.format = video::PixelFormat::bgra;
    EXPECT_FALSE(input.prepare(bgra, Orientation::up, out));
    video::Frame noChroma = picture.frame(true);
    noChroma.planes[2] = nullptr;
    EXPECT_FALSE(input.prepare(noChroma, Orientation::up, out));
    video::Frame narrowStride = picture.frame(true);
    narrowStride.strides[1] = 8;
    EXPECT_FALSE(input.prepare(narrowStride, Orientation::up, out));
    std::vector<float> tooSmall(16 * 16 * 3 - 1);
    EXPECT_FALSE(input.prepare(picture.frame(true), Orientation::up, tooSmall));
}

}  // namespace

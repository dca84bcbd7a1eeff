#include "platform/video/display_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>

namespace {

using platform::video::Transform;
using platform::video::transformFromDisplayMatrix;

constexpr std::int32_t one = 1 << 16;  // 1.0 in 16.16
constexpr std::int32_t w = 1 << 30;    // 1.0 in 2.30

struct MatrixCase {
    const char* name;
    std::int32_t matrix[9];
    Transform expected;
    double clockwiseDegrees;  // atan2(b, a)
};

void PrintTo(const MatrixCase& c, std::ostream* out) {
    *out << c.name;
}

// Matrices as FFmpeg's MP4 demuxer hands them over (checked against real clips in the
// end-to-end rotation tests).
const MatrixCase matrixCases[] = {
    {"identity", {one, 0, 0, 0, one, 0, 0, 0, w}, {1, 0, 0, 1, 0, 0}, 0},
    {"turnClockwise", {0, one, 0, -one, 0, 0, 0, 0, w}, {0, 1, -1, 0, 0, 0}, 90},
    {"turnCounterClockwise", {0, -one, 0, one, 0, 0, 0, 0, w}, {0, -1, 1, 0, 0, 0}, -90},
    {"upsideDown", {-one, 0, 0, 0, -one, 0, 0, 0, w}, {-1, 0, 0, -1, 0, 0}, 180},
    {"clockwiseWithTranslation",
     {0, one, 0, -one, 0, 0, 1080 * one, 0, w},
     {0, 1, -1, 0, 1080, 0},
     90},
    {"fractions",
     {one / 2, one / 4, 0, -one / 4, one / 2, 0, one / 2, -3 * one / 2, w},
     {0.5, 0.25, -0.25, 0.5, 0.5, -1.5},
     std::atan2(0.25, 0.5) * 180 / std::numbers::pi},
};

class DisplayMatrixTest : public testing::TestWithParam<MatrixCase> {};

TEST_P(DisplayMatrixTest, CoefficientsAndTurn) {
    const MatrixCase& c = GetParam();
    const Transform t = transformFromDisplayMatrix(c.matrix);
    EXPECT_DOUBLE_EQ(t.a, c.expected.a);
    EXPECT_DOUBLE_EQ(t.b, c.expected.b);
    EXPECT_DOUBLE_EQ(t.c, c.expected.c);
    EXPECT_DOUBLE_EQ(t.d, c.expected.d);
    EXPECT_DOUBLE_EQ(t.tx, c.expected.tx);
    EXPECT_DOUBLE_EQ(t.ty, c.expected.ty);
    EXPECT_NEAR(std::atan2(t.b, t.a) * 180 / std::numbers::pi, c.clockwiseDegrees, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Matrices, DisplayMatrixTest, testing::ValuesIn(matrixCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

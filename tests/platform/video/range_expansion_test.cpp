#include "platform/video/range_expansion.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace platform::video;

TEST(RangeExpansion, VideoRangeEndsMapToFullRangeEnds) {
    const RangeTable& luma = lumaRangeTable();
    EXPECT_EQ(luma[16], 0);
    EXPECT_EQ(luma[235], 255);
    EXPECT_EQ(luma[0], 0);      // below the video range: clamped
    EXPECT_EQ(luma[255], 255);  // above it: clamped
    EXPECT_EQ(luma[126], 128);  // (126 - 16) * 255 / 219 = 128.08
    const RangeTable& chroma = chromaRangeTable();
    EXPECT_EQ(chroma[128], 128);  // no colour stays no colour
    EXPECT_EQ(chroma[16], 0);
    EXPECT_EQ(chroma[240], 255);
    for (int value = 1; value < 256; ++value) {
        EXPECT_GE(luma[value], luma[value - 1]) << value;
        EXPECT_GE(chroma[value], chroma[value - 1]) << value;
    }
}

TEST(RangeExpansion, PlaneKeepsPaddingOfBothStrides) {
    // 3 x 2 samples in rows of 4 (source) and 5 (target) bytes.
    const std::vector<std::uint8_t> source = {16, 235, 126, 99, 235, 16, 16, 99};
    std::vector<std::uint8_t> target(10, 7);
    expandPlane(source.data(), 4, target.data(), 5, 3, 2, lumaRangeTable());
    EXPECT_EQ(target, (std::vector<std::uint8_t>{0, 255, 128, 7, 7, 255, 0, 0, 7, 7}));
}

}  // namespace

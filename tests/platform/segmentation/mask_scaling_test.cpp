// Mask resampling: the full range kept, each axis on its own, bad sources refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/segmentation/person_segmenter.h"

namespace seg = platform::segmentation;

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

}  // namespace

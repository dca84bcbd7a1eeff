#include "engines/faces/search/upright_image.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/video/range_expansion.h"
#include "tests/engines/faces/gray_picture.h"

namespace {

using common::Orientation;

platform::faces::GrayImage asVideoRange(platform::faces::GrayImage image) {
    image.videoRange = true;
    return image;
}

// `picture` (in video range) expanded to full range sample by sample.
platform_faces_test::GrayPicture expandedOf(const platform_faces_test::GrayPicture& picture) {
    platform_faces_test::GrayPicture out = picture;
    for (std::uint8_t& v : out.pixels) {
        v = platform::video::lumaRangeTable()[v];
    }
    return out;
}

// Reduced and turned copies of a video-range picture hold its full-range expansion.
// The wide picture takes the vectorised halving: every sample value, in every position
// of a 2 × 2 block, with the narrow remainder of each row done sample by sample.
class UprightImageSizes : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(UprightImageSizes, VideoRangeCopiesAreExpanded) {
    platform_faces_test::GrayPicture squeezed;
    squeezed.width = GetParam().first;
    squeezed.height = GetParam().second;
    for (int i = 0; i < squeezed.width * squeezed.height; ++i) {
        squeezed.pixels.push_back(static_cast<std::uint8_t>(i * 7 + 3));  // some outside 16..235
    }
    const platform_faces_test::GrayPicture expanded = expandedOf(squeezed);
    const auto bytes = [](const engines::faces::OwnedGrayImage& image) {
        std::vector<std::uint8_t> out;
        for (int y = 0; y < image.view.height; ++y) {
            const std::uint8_t* row = image.view.pixels + y * image.view.stride;
            out.insert(out.end(), row, row + image.view.width);
        }
        return out;
    };
    for (Orientation o :
         {Orientation::up, Orientation::down, Orientation::right, Orientation::left}) {
        for (int factor : {1, 2, 3}) {
            const auto fromSqueezed =
                engines::faces::uprightReducedImage(asVideoRange(squeezed.view()), o, factor);
            const auto fromExpanded =
                engines::faces::uprightReducedImage(expanded.view(), o, factor);
            EXPECT_FALSE(fromSqueezed.view.videoRange);
            EXPECT_EQ(bytes(fromSqueezed), bytes(fromExpanded))
                << static_cast<int>(o) << " by " << factor;
        }
        if (o != Orientation::up) {
            const auto turned = engines::faces::uprightImage(asVideoRange(squeezed.view()), o);
            EXPECT_FALSE(turned.view.videoRange);
            EXPECT_EQ(bytes(turned), bytes(engines::faces::uprightImage(expanded.view(), o)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(NarrowAndWide, UprightImageSizes,
                         testing::Values(std::pair{7, 5}, std::pair{151, 8}));

}  // namespace

// The fake's contract, which the tools' unit tests rely on.
#include "platform/video/fake_video_asset.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace platform::video;

FakeVideoAsset assetWithFrames(std::size_t count) {
    FakeVideoAsset asset;
    asset.duration = 2;
    asset.track = TrackInfo{5, 3, {}, 30};
    for (std::size_t i = 0; i < count; ++i) {
        asset.frames.push_back({static_cast<double>(i) / 30, true, 0, 0, 200, {}});
    }
    return asset;
}

TEST(FakeVideoAsset, DeliversFramesOfTheTrackSizeInEitherFormat) {
    FakeVideoAsset asset = assetWithFrames(2);
    auto startedBgra = asset.startReading(PixelFormat::bgra);
    ASSERT_TRUE(startedBgra);
    const auto bgra = std::move(*startedBgra);
    auto frame = bgra->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 5);
    EXPECT_EQ(frame->height, 3);
    EXPECT_EQ(frame->strides[0], 20);
    EXPECT_EQ(frame->planes[0][0], 200);
    EXPECT_EQ(frame->planes[0][3], 255);  // alpha
    EXPECT_EQ(frame->planes[1], nullptr);

    const auto yuv = asset.startReading(PixelFormat::yuv420FullRange).value();
    frame = yuv->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->strides[0], 5);
    EXPECT_EQ(frame->strides[1], 3);  // ceil(5 / 2)
    EXPECT_EQ(frame->planes[2][3 * 2 - 1], 200);
    EXPECT_EQ(asset.log->startedFormats,
              (std::vector<PixelFormat>{PixelFormat::bgra, PixelFormat::yuv420FullRange}));
}

TEST(FakeVideoAsset, EndsCleanlyOrFailsAfterTheGivenCount) {
    FakeVideoAsset asset = assetWithFrames(3);
    auto reader = asset.startReading(PixelFormat::bgra).value();
    int delivered = 0;
    while (reader->next()) {
        ++delivered;
    }
    EXPECT_EQ(delivered, 3);
    EXPECT_EQ(reader->failure(), std::nullopt);

    asset.readFailureAfter = 1;
    asset.readFailureDescription = "The operation could not be completed";
    reader = asset.startReading(PixelFormat::bgra).value();
    EXPECT_TRUE(reader->next());
    EXPECT_FALSE(reader->next());
    EXPECT_FALSE(reader->next());
    EXPECT_EQ(reader->failure(), platform::Failure{"The operation could not be completed"});
    EXPECT_EQ(asset.log->framesDelivered, 4u);
}

TEST(FakeVideoAsset, StartFailureFrameWithoutImageAndNaNTime) {
    FakeVideoAsset asset;
    asset.track.reset();
    asset.startFailure = "Cannot Open";
    const auto refused = asset.startReading(PixelFormat::bgra);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure(), platform::Failure{"Cannot Open"});

    asset.startFailure.reset();
    asset.frames = {{std::nan(""), false, 0, 0, 0, {}}, {1, true, 2, 2, 0, {1, 2, 3, 4}}};
    const auto reader = asset.startReading(PixelFormat::yuv420FullRange).value();
    auto first = reader->next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::isnan(first->presentationSeconds));
    EXPECT_FALSE(first->hasImage);
    auto second = reader->next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->planes[0][3], 4);
    EXPECT_EQ(second->planes[1][0], 128);
}

TEST(FakeVideoAsset, ReaderOutlivesTheAsset) {
    std::unique_ptr<FrameReader> reader;
    {
        FakeVideoAsset asset = assetWithFrames(1);
        reader = asset.startReading(PixelFormat::bgra).value();
    }
    EXPECT_TRUE(reader->next());
    EXPECT_FALSE(reader->next());
}

}  // namespace

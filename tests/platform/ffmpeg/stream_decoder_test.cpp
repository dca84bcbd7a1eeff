// The decode loop on real files: whole sample frames of PCM, how a stream ends, and
// the bound on the pictures a decoder holds.
#include "platform/ffmpeg/stream_decoder.h"

#include <gtest/gtest.h>

#include "tests/platform/ffmpeg/media_files.h"

namespace {

using platform::ffmpeg::DecoderSettings;
using platform::ffmpeg::FramePtr;
using platform::ffmpeg::openMediaFile;
using platform::ffmpeg::StreamDecoder;

std::unique_ptr<StreamDecoder> openFirstStream(const std::string& path,
                                               const DecoderSettings& settings = {}) {
    auto opened = openMediaFile(path);
    EXPECT_TRUE(opened) << path << ": " << opened.failure();
    if (!opened) {
        return nullptr;
    }
    auto decoder = StreamDecoder::open(std::move(*opened), 0, settings);
    EXPECT_TRUE(decoder) << path << ": " << decoder.failure();
    return decoder ? std::move(*decoder) : nullptr;
}

struct Decoded {
    int frames = 0;
    long samples = 0;
    int end = 0;  // what receive() returned at the end
};

Decoded decodeAll(StreamDecoder& decoder) {
    Decoded decoded;
    FramePtr frame(av_frame_alloc());
    while ((decoded.end = decoder.receive(*frame)) == 0) {
        ++decoded.frames;
        decoded.samples += frame->nb_samples;
    }
    return decoded;
}

TEST(StreamDecoder, PcmKeepsWholeSampleFramesAndDropsATrailingPartOfOne) {
    struct Case {
        const char* what;
        int channels;
        int bits;
        std::size_t dataBytes;
        long samples;
    };
    const Case cases[] = {
        {"16-bit mono, even", 1, 16, 32000, 16000},
        {"16-bit mono, one byte over", 1, 16, 32001, 16000},
        {"16-bit stereo, three bytes over", 2, 16, 32003, 8000},
        {"24-bit mono, two bytes over", 1, 24, 30002, 10000},
        {"8-bit mono, odd", 1, 8, 16001, 16001},
        {"16-bit mono, a single byte", 1, 16, 1, 0},
    };
    for (const Case& c : cases) {
        const std::string path = platform_ffmpeg_test::writeFile(
            "pcm.wav", platform_ffmpeg_test::wavBytes(c.channels, c.bits, 16000, c.dataBytes));
        auto decoder = openFirstStream(path);
        ASSERT_TRUE(decoder) << c.what;
        const Decoded decoded = decodeAll(*decoder);
        EXPECT_EQ(decoded.end, AVERROR_EOF) << c.what;
        EXPECT_EQ(decoded.samples, c.samples) << c.what;
    }
}

TEST(StreamDecoder, AnEmptyStreamEndsWithoutFailing) {
    auto decoder = openFirstStream(platform_ffmpeg_test::writeFile(
        "empty.wav", platform_ffmpeg_test::wavBytes(1, 16, 16000, 0)));
    ASSERT_TRUE(decoder);
    const Decoded decoded = decodeAll(*decoder);
    EXPECT_EQ(decoded.frames, 0);
    EXPECT_EQ(decoded.end, AVERROR_EOF);
}

TEST(StreamDecoder, AStreamWhoseIndexListsPicturesThatAreNotThereFails) {
    const std::string whole = platform_ffmpeg_test::indexFirstClip();
    auto complete = openFirstStream(whole);
    ASSERT_TRUE(complete);
    const Decoded all = decodeAll(*complete);
    EXPECT_EQ(all.frames, 60);
    EXPECT_EQ(all.end, AVERROR_EOF);

    auto empty =
        openFirstStream(platform_ffmpeg_test::clipWithoutMediaData(whole, "no-pictures.mp4"));
    ASSERT_TRUE(empty);
    const Decoded none = decodeAll(*empty);
    EXPECT_EQ(none.frames, 0);
    EXPECT_EQ(none.end, AVERROR_INVALIDDATA);
    // The end stays the end.
    FramePtr frame(av_frame_alloc());
    EXPECT_EQ(empty->receive(*frame), AVERROR_INVALIDDATA);
}

TEST(StreamDecoder, PicturesBeyondTheBudgetFailDecodingInsteadOfGrowing) {
    // B-frames make the decoder hold reordered pictures beside its reference.
    const std::string path = platform_ffmpeg_test::clip(
        "reordered.mp4", {"-f", "lavfi", "-i", "testsrc=s=320x240:r=30:d=0.5", "-c:v", "libx264",
                          "-preset", "ultrafast", "-bf", "2", "-pix_fmt", "yuv420p"});
    DecoderSettings ample;
    ample.pictureBudgetBytes = 64 * 1024 * 1024;
    auto roomy = openFirstStream(path, ample);
    ASSERT_TRUE(roomy);
    const Decoded all = decodeAll(*roomy);
    EXPECT_EQ(all.frames, 15);
    EXPECT_EQ(all.end, AVERROR_EOF);

    DecoderSettings onePicture;
    onePicture.pictureBudgetBytes = 320 * 240 * 2;
    auto cramped = openFirstStream(path, onePicture);
    ASSERT_TRUE(cramped);
    const Decoded few = decodeAll(*cramped);
    EXPECT_LT(few.frames, 15);
    EXPECT_EQ(few.end, AVERROR(ENOMEM));
}

}  // namespace

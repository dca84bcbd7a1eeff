// openVideoAsset on FFmpeg's demuxers and decoders.
#include <cstring>
#include <filesystem>
#include <limits>

#include "platform/ffmpeg/handles.h"
#include "platform/ffmpeg/media_file.h"
#include "platform/video/display_transform.h"
#include "platform/video/ffmpeg_frame_reader.h"
#include "platform/video/video_asset.h"

namespace platform::video {

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// Index of the first video stream that is a real picture track (no attached cover
// art), or -1.
int firstVideoStreamIndex(const AVFormatContext& context) {
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        const AVStream* stream = context.streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

double durationOf(const AVFormatContext& input) {
    if (input.duration == AV_NOPTS_VALUE || input.duration < 0) {
        return notANumber;
    }
    return static_cast<double>(input.duration) / AV_TIME_BASE;
}

float frameRateOf(const AVStream& stream) {
    for (const AVRational rate : {stream.avg_frame_rate, stream.r_frame_rate}) {
        if (rate.num > 0 && rate.den > 0) {
            return static_cast<float>(av_q2d(rate));
        }
    }
    return 0;
}

Transform transformOf(const AVStream& stream) {
    std::size_t size = 0;
    const std::uint8_t* sideData =
        av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (sideData == nullptr || size < 9 * sizeof(std::int32_t)) {
        return Transform{};
    }
    std::int32_t matrix[9];
    std::memcpy(matrix, sideData, sizeof matrix);
    return transformFromDisplayMatrix(matrix);
}

// A relative path names a file in the current folder at the time of opening; later
// readers open that same file.
std::string absolutePath(const std::string& path) {
    std::error_code failed;
    const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
    return failed || path.empty() ? path : absolute.string();
}

class FfmpegVideoAsset final : public VideoAsset {
  public:
    explicit FfmpegVideoAsset(const std::string& path) : path_(absolutePath(path)) {
        auto opened = ffmpeg::openMediaFile(path_);
        if (!opened) {
            openFailure_ = opened.failure();
            return;
        }
        const AVFormatContext& input = (*opened)->format();
        duration_ = durationOf(input);
        streamIndex_ = firstVideoStreamIndex(input);
        if (streamIndex_ >= 0) {
            const AVStream& stream = *input.streams[streamIndex_];
            TrackInfo info;
            info.naturalWidth = stream.codecpar->width;
            info.naturalHeight = stream.codecpar->height;
            info.preferredTransform = transformOf(stream);
            info.nominalFrameRate = frameRateOf(stream);
            track_ = info;
        }
        spareInput_ = std::move(*opened);
    }

    double durationSeconds() const override { return duration_; }
    std::optional<TrackInfo> firstVideoTrack() const override { return track_; }

    using VideoAsset::startReading;
    Result<std::unique_ptr<FrameReader>> startReading(PixelFormat format,
                                                      SkipQuery skippable) override {
        if (!track_) {
            return openFailure_.value_or(ffmpeg::failureOf(AVERROR_STREAM_NOT_FOUND));
        }
        // The demuxer opened for the description serves the first reader; later readers
        // open the file again, each from its start.
        std::unique_ptr<ffmpeg::MediaFile> input = std::move(spareInput_);
        if (!input) {
            auto opened = ffmpeg::openMediaFile(path_);
            if (!opened) {
                return opened.failure();
            }
            if (firstVideoStreamIndex((*opened)->format()) != streamIndex_) {
                return ffmpeg::failureOf(AVERROR_STREAM_NOT_FOUND);
            }
            input = std::move(*opened);
        }
        return startFfmpegFrameReader(std::move(input), streamIndex_, format, std::move(skippable));
    }

  private:
    const std::string path_;
    std::optional<Failure> openFailure_;  // why the file could not be opened
    double duration_ = notANumber;
    int streamIndex_ = -1;
    std::optional<TrackInfo> track_;
    std::unique_ptr<ffmpeg::MediaFile> spareInput_;  // unused demuxer, for the first reader
};

}  // namespace

std::unique_ptr<VideoAsset> openVideoAsset(const std::string& path) {
    return std::make_unique<FfmpegVideoAsset>(path);
}

}  // namespace platform::video

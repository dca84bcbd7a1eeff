// openVideoAsset on FFmpeg's demuxers and decoders.
#include <cstring>
#include <filesystem>
#include <limits>

#include "platform/video/display_transform.h"
#include "platform/video/ffmpeg_frame_reader.h"
#include "platform/video/ffmpeg_handles.h"
#include "platform/video/video_asset.h"

namespace platform::video {

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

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
        ffmpeg::OpenedInput opened = ffmpeg::openInput(path_);
        if (!opened.context) {
            openError_ = opened.error;
            return;
        }
        duration_ = durationOf(*opened.context);
        streamIndex_ = ffmpeg::firstVideoStreamIndex(*opened.context);
        if (streamIndex_ >= 0) {
            const AVStream& stream = *opened.context->streams[streamIndex_];
            TrackInfo info;
            info.naturalWidth = stream.codecpar->width;
            info.naturalHeight = stream.codecpar->height;
            info.preferredTransform = transformOf(stream);
            info.nominalFrameRate = frameRateOf(stream);
            track_ = info;
        }
        spareInput_ = std::move(opened.context);
    }

    double durationSeconds() const override { return duration_; }
    std::optional<TrackInfo> firstVideoTrack() const override { return track_; }

    std::unique_ptr<FrameReader> startReading(PixelFormat format, std::string& error) override {
        if (!track_) {
            error = ffmpeg::errorText(openError_ != 0 ? openError_ : AVERROR_STREAM_NOT_FOUND);
            return nullptr;
        }
        // The demuxer opened for the description serves the first reader; later readers
        // open the file again, each from its start.
        ffmpeg::FormatContext input = std::move(spareInput_);
        if (!input) {
            ffmpeg::OpenedInput opened = ffmpeg::openInput(path_);
            if (!opened.context) {
                error = ffmpeg::errorText(opened.error);
                return nullptr;
            }
            if (ffmpeg::firstVideoStreamIndex(*opened.context) != streamIndex_) {
                error = ffmpeg::errorText(AVERROR_STREAM_NOT_FOUND);
                return nullptr;
            }
            input = std::move(opened.context);
        }
        return ffmpeg::startFrameReader(std::move(input), streamIndex_, format, error);
    }

  private:
    const std::string path_;
    int openError_ = 0;
    double duration_ = notANumber;
    int streamIndex_ = -1;
    std::optional<TrackInfo> track_;
    ffmpeg::FormatContext spareInput_;  // unused demuxer, handed to the first reader
};

}  // namespace

std::unique_ptr<VideoAsset> openVideoAsset(const std::string& path) {
    return std::make_unique<FfmpegVideoAsset>(path);
}

}  // namespace platform::video

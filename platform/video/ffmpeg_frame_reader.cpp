#include "platform/video/ffmpeg_frame_reader.h"

#include <limits>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
}

#include "platform/ffmpeg/stream_decoder.h"
#include "platform/video/decoder_limits.h"
#include "platform/video/frame_converter.h"

namespace platform::video {

namespace {

// Bytes of one decoded picture of the stream; 0 when its size is unknown.
std::int64_t pictureBytes(const AVCodecParameters& parameters) {
    if (parameters.width <= 0 || parameters.height <= 0) {
        return 0;
    }
    const int known = av_image_get_buffer_size(static_cast<AVPixelFormat>(parameters.format),
                                               parameters.width, parameters.height, 1);
    if (known > 0) {
        return known;
    }
    // An unnamed format: as much as three bytes a pixel.
    return 3LL * parameters.width * parameters.height;
}

ffmpeg::DecoderSettings decoderSettings(const AVCodecParameters& parameters) {
    const DecoderThreads threads = decoderThreadsFor(pictureBytes(parameters), av_cpu_count());
    ffmpeg::DecoderSettings settings;
    settings.threadCount = threads.count;
    settings.threadType =
        threads.framesInParallel ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
    settings.pictureBudgetBytes = kDecodedPicturesBudgetBytes;
    return settings;
}

// All state belongs to the one thread that calls next(); FFmpeg's decoding threads are
// internal to the decoder.
class FfmpegFrameReader final : public FrameReader {
  public:
    FfmpegFrameReader(std::unique_ptr<ffmpeg::StreamDecoder> decoder, ffmpeg::FramePtr picture,
                      PixelFormat format)
        : decoder_(std::move(decoder)),
          timeBase_(av_q2d(decoder_->stream().time_base)),
          picture_(std::move(picture)),
          converter_(format) {}

    std::optional<Frame> next() override {
        if (finished_) {
            return std::nullopt;
        }
        // The previous frame's planes are released only now, as the interface promises.
        const int result = decoder_->receive(*picture_);
        if (result == AVERROR_EOF) {
            finished_ = true;
            return std::nullopt;
        }
        if (result < 0) {
            return fail(result);
        }
        return deliver();
    }

    std::optional<Failure> failure() const override { return failure_; }

  private:
    std::optional<Frame> deliver() {
        Frame frame;
        const std::int64_t time = picture_->best_effort_timestamp;
        frame.presentationSeconds = time == AV_NOPTS_VALUE
                                        ? std::numeric_limits<double>::quiet_NaN()
                                        : static_cast<double>(time) * timeBase_;
        const int result = converter_.convert(*picture_, frame);
        if (result < 0) {
            return fail(result);
        }
        if (frame.planes[0] != picture_->data[0]) {
            // Converted into the converter's buffer: the decoder may have its picture back
            // now rather than at the next call.
            av_frame_unref(picture_.get());
        }
        return frame;
    }

    std::nullopt_t fail(int code) {
        finished_ = true;
        failure_ = ffmpeg::failureOf(code);
        return std::nullopt;
    }

    std::unique_ptr<ffmpeg::StreamDecoder> decoder_;
    const double timeBase_;
    ffmpeg::FramePtr picture_;  // the frame last delivered; its planes live until the next call
    FrameConverter converter_;
    bool finished_ = false;
    std::optional<Failure> failure_;
};

}  // namespace

Result<std::unique_ptr<FrameReader>> startFfmpegFrameReader(std::unique_ptr<ffmpeg::MediaFile> file,
                                                            int streamIndex, PixelFormat format) {
    ffmpeg::FramePtr picture(av_frame_alloc());
    if (!picture) {
        return ffmpeg::failureOf(AVERROR(ENOMEM));
    }
    const AVCodecParameters& parameters = *file->format().streams[streamIndex]->codecpar;
    const ffmpeg::DecoderSettings settings = decoderSettings(parameters);
    auto opened = ffmpeg::StreamDecoder::open(std::move(file), streamIndex, settings);
    if (!opened) {
        return opened.failure();
    }
    return std::make_unique<FfmpegFrameReader>(std::move(*opened), std::move(picture), format);
}

}  // namespace platform::video

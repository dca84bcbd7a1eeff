#include "platform/video/ffmpeg_frame_reader.h"

#include <iterator>
#include <limits>
#include <set>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
}

#include "platform/ffmpeg/stream_decoder.h"
#include "platform/video/decoder_limits.h"
#include "platform/video/frame_converter.h"
#include "platform/video/h264_reference.h"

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

// How the stream's packets frame their NAL units, when its unreferenced pictures can be
// told and left out: progressive H.264 only (a field of an interlaced picture may
// travel in a packet of its own, without a time).
std::optional<int> skippableNalLengthSize(const AVCodecParameters& parameters) {
    if (parameters.codec_id != AV_CODEC_ID_H264 || parameters.field_order != AV_FIELD_PROGRESSIVE) {
        return std::nullopt;
    }
    return nalLengthSizeOf(std::span<const std::uint8_t>(
        parameters.extradata, static_cast<std::size_t>(std::max(parameters.extradata_size, 0))));
}

// A time stamp in seconds: the one conversion for decoded and skipped frames alike, so
// that the two agree to the bit. NaN for no time.
double secondsOf(std::int64_t time, double timeBase) {
    return time == AV_NOPTS_VALUE ? std::numeric_limits<double>::quiet_NaN()
                                  : static_cast<double>(time) * timeBase;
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

// Leaves out the unreferenced pictures that a SkipQuery allows, and delivers their times
// in presentation order among the decoded frames: a skipped time is held back until a
// decoded frame after it (or the end) shows that no decoded frame comes before it.
// Anything that would make the times or their order differ from a full decoding ends
// the reading with skippingFailed().
class PictureSkipping {
  public:
    PictureSkipping(SkipQuery query, int nalLengthSize, double timeBase)
        : query_(std::move(query)), nalLengthSize_(nalLengthSize), timeBase_(timeBase) {}

    // The decoder's question about each packet read.
    bool leaveUndecoded(const AVPacket& packet) {
        if (packet.pts == AV_NOPTS_VALUE) {
            return false;
        }
        rememberTime(packet.pts);
        if ((packet.flags & AV_PKT_FLAG_KEY) != 0) {
            // Pictures shown before the key frame that starts their group may refer to
            // an earlier group; they are always decoded.
            lastKeyTime_ = std::max(lastKeyTime_, packet.pts);
            return false;
        }
        if (!enabled_ || lastKeyTime_ == AV_NOPTS_VALUE || packet.pts <= lastKeyTime_ ||
            packet.pts <= lastDelivered_ || waiting_.contains(packet.pts) ||
            !isUnreferencedPicture(
                std::span<const std::uint8_t>(packet.data, static_cast<std::size_t>(packet.size)),
                nalLengthSize_) ||
            !query_(secondsOf(packet.pts, timeBase_), previousSeconds(packet.pts))) {
            return false;
        }
        waiting_.insert(packet.pts);
        skippedAny_ = true;
        return true;
    }

    // A decoded frame's time checked before it is delivered: false when skipping has
    // failed. A stream whose decoded times are not simply the packets' (guessed, or out
    // of order) is decoded whole from then on.
    bool acceptDecoded(const AVFrame& picture) {
        const std::int64_t time = picture.best_effort_timestamp;
        const bool plain = time != AV_NOPTS_VALUE && time == picture.pts && time > lastDelivered_;
        if (!plain) {
            enabled_ = false;
            return !skippedAny_;
        }
        return !waiting_.contains(time);
    }

    // True when a skipped time comes before a decoded frame at `time` (when given).
    bool skippedTimeBefore(std::optional<std::int64_t> time) const {
        return !waiting_.empty() && (!time || *waiting_.begin() < *time);
    }

    Frame takeSkipped() {
        const std::int64_t time = *waiting_.begin();
        waiting_.erase(waiting_.begin());
        delivered(time);
        Frame frame;
        frame.presentationSeconds = secondsOf(time, timeBase_);
        frame.skipped = true;
        return frame;
    }

    void delivered(std::int64_t time) { lastDelivered_ = std::max(lastDelivered_, time); }
    bool skippedAny() const { return skippedAny_; }

  private:
    // The packets' times, the latest few, to name a picture's predecessor.
    void rememberTime(std::int64_t time) {
        seen_.insert(time);
        if (seen_.size() > kTimesKept) {
            seen_.erase(seen_.begin());
        }
    }
    // The latest packet time before `time`, minus infinity when none is known.
    double previousSeconds(std::int64_t time) const {
        const auto after = seen_.lower_bound(time);
        return after == seen_.begin() ? -std::numeric_limits<double>::infinity()
                                      : secondsOf(*std::prev(after), timeBase_);
    }

    static constexpr std::size_t kTimesKept = 64;
    SkipQuery query_;
    const int nalLengthSize_;
    const double timeBase_;
    bool enabled_ = true;
    bool skippedAny_ = false;
    std::int64_t lastKeyTime_ = AV_NOPTS_VALUE;
    std::int64_t lastDelivered_ = std::numeric_limits<std::int64_t>::min();
    std::set<std::int64_t> seen_;
    std::set<std::int64_t> waiting_;  // skipped, not yet delivered
};

// All state belongs to the one thread that calls next(); FFmpeg's decoding threads are
// internal to the decoder.
class FfmpegFrameReader final : public FrameReader {
  public:
    FfmpegFrameReader(std::unique_ptr<ffmpeg::StreamDecoder> decoder, ffmpeg::FramePtr picture,
                      PixelFormat format, std::unique_ptr<PictureSkipping> skipping)
        : skipping_(std::move(skipping)),
          decoder_(std::move(decoder)),
          timeBase_(av_q2d(decoder_->stream().time_base)),
          picture_(std::move(picture)),
          converter_(format) {}

    std::optional<Frame> next() override {
        if (held_) {
            // A decoded frame waits behind skipped times.
            if (skipping_->skippedTimeBefore(picture_->best_effort_timestamp)) {
                return skipping_->takeSkipped();
            }
            held_ = false;
            return deliver();
        }
        if (finished_) {
            if (skipping_ && !skippingFailed_ && !failure_ && skipping_->skippedTimeBefore({})) {
                return skipping_->takeSkipped();
            }
            return std::nullopt;
        }
        // The previous frame's planes are released only now, as the interface promises.
        const int result = decoder_->receive(*picture_);
        if (result == AVERROR_EOF) {
            finished_ = true;
            return next();
        }
        if (result < 0) {
            return fail(result);
        }
        if (skipping_) {
            if (!skipping_->acceptDecoded(*picture_)) {
                return abandonSkipping();
            }
            if (skipping_->skippedTimeBefore(picture_->best_effort_timestamp)) {
                held_ = true;
                return skipping_->takeSkipped();
            }
        }
        return deliver();
    }

    std::optional<Failure> failure() const override { return failure_; }
    bool skippingFailed() const override { return skippingFailed_; }

  private:
    std::optional<Frame> deliver() {
        Frame frame;
        const std::int64_t time = picture_->best_effort_timestamp;
        frame.presentationSeconds = secondsOf(time, timeBase_);
        if (skipping_ && time != AV_NOPTS_VALUE) {
            skipping_->delivered(time);
        }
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
        if (skipping_ && skipping_->skippedAny()) {
            // Which frames a full decoding gives before the failure is not known here.
            return abandonSkipping();
        }
        failure_ = ffmpeg::failureOf(code);
        return std::nullopt;
    }

    std::nullopt_t abandonSkipping() {
        finished_ = true;
        skippingFailed_ = true;
        return std::nullopt;
    }

    // Null when every picture is decoded. The decoder asks it about packets, so it goes
    // last.
    std::unique_ptr<PictureSkipping> skipping_;
    std::unique_ptr<ffmpeg::StreamDecoder> decoder_;
    const double timeBase_;
    ffmpeg::FramePtr picture_;  // the frame last delivered; its planes live until the next call
    FrameConverter converter_;
    bool held_ = false;  // picture_ is decoded and not yet delivered
    bool finished_ = false;
    bool skippingFailed_ = false;
    std::optional<Failure> failure_;
};

}  // namespace

Result<std::unique_ptr<FrameReader>> startFfmpegFrameReader(std::unique_ptr<ffmpeg::MediaFile> file,
                                                            int streamIndex, PixelFormat format,
                                                            SkipQuery skippable) {
    ffmpeg::FramePtr picture(av_frame_alloc());
    if (!picture) {
        return ffmpeg::failureOf(AVERROR(ENOMEM));
    }
    const AVStream& stream = *file->format().streams[streamIndex];
    const AVCodecParameters& parameters = *stream.codecpar;
    ffmpeg::DecoderSettings settings = decoderSettings(parameters);
    std::unique_ptr<PictureSkipping> skipping;
    if (skippable) {
        if (const std::optional<int> nalLengthSize = skippableNalLengthSize(parameters)) {
            skipping = std::make_unique<PictureSkipping>(std::move(skippable), *nalLengthSize,
                                                         av_q2d(stream.time_base));
            settings.leaveUndecoded = [decide = skipping.get()](const AVPacket& packet) {
                return decide->leaveUndecoded(packet);
            };
        }
    }
    auto opened = ffmpeg::StreamDecoder::open(std::move(file), streamIndex, settings);
    if (!opened) {
        return opened.failure();
    }
    return std::make_unique<FfmpegFrameReader>(std::move(*opened), std::move(picture), format,
                                               std::move(skipping));
}

}  // namespace platform::video

#include "platform/video/ffmpeg_frame_reader.h"

#include <limits>

#include "platform/video/frame_converter.h"

namespace platform::video::ffmpeg {

namespace {

// All state belongs to the one thread that calls next(); FFmpeg's decoding threads are
// internal to the codec context.
class FfmpegFrameReader final : public FrameReader {
  public:
    FfmpegFrameReader(FormatContext input, CodecContext decoder, int streamIndex,
                      PixelFormat format, PacketPtr packet, FramePtr picture)
        : input_(std::move(input)),
          decoder_(std::move(decoder)),
          streamIndex_(streamIndex),
          timeBase_(av_q2d(input_->streams[streamIndex]->time_base)),
          packet_(std::move(packet)),
          picture_(std::move(picture)),
          converter_(format) {}

    std::optional<Frame> next() override {
        if (finished_) {
            return std::nullopt;
        }
        // The previous frame's planes are released only now, as the interface promises.
        av_frame_unref(picture_.get());
        for (;;) {
            int result = avcodec_receive_frame(decoder_.get(), picture_.get());
            if (result == 0) {
                return deliver();
            }
            if (result == AVERROR_EOF || (result == AVERROR(EAGAIN) && draining_)) {
                // Drained (a drained decoder that asks for more input has ended too).
                if (inputError_ != 0) {
                    return fail(inputError_);
                }
                finished_ = true;
                return std::nullopt;
            }
            if (result != AVERROR(EAGAIN)) {
                return fail(result);
            }
            feedDecoder();
        }
    }

    bool failed() const override { return failed_; }
    std::string errorDescription() const override { return error_; }

  private:
    // Sends the next packet of the stream to the decoder. At the end of the input, or
    // when reading or decoding a packet fails, starts draining the decoder instead, so
    // that the pictures decoded so far are still delivered before the end or the failure.
    void feedDecoder() {
        for (;;) {
            int result = av_read_frame(input_.get(), packet_.get());
            if (result >= 0 && packet_->stream_index != streamIndex_) {
                av_packet_unref(packet_.get());
                continue;
            }
            if (result >= 0) {
                result = avcodec_send_packet(decoder_.get(), packet_.get());
                av_packet_unref(packet_.get());
                if (result >= 0) {
                    return;
                }
            }
            if (result != AVERROR_EOF) {
                inputError_ = result;
            }
            draining_ = true;
            avcodec_send_packet(decoder_.get(), nullptr);
            return;
        }
    }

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
        return frame;
    }

    std::nullopt_t fail(int code) {
        failed_ = true;
        finished_ = true;
        error_ = errorText(code);
        return std::nullopt;
    }

    FormatContext input_;
    CodecContext decoder_;
    const int streamIndex_;
    const double timeBase_;
    PacketPtr packet_;
    FramePtr picture_;  // the frame last delivered; its planes live until the next call
    FrameConverter converter_;
    bool draining_ = false;  // no more packets go to the decoder
    int inputError_ = 0;     // the reading or decoding error that started the draining
    bool finished_ = false;
    bool failed_ = false;
    std::string error_;
};

}  // namespace

std::unique_ptr<FrameReader> startFrameReader(FormatContext input, int streamIndex,
                                              PixelFormat format, std::string& error) {
    const AVStream* stream = input->streams[streamIndex];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        error = errorText(AVERROR_DECODER_NOT_FOUND);
        return nullptr;
    }
    CodecContext decoder(avcodec_alloc_context3(codec));
    PacketPtr packet(av_packet_alloc());
    FramePtr picture(av_frame_alloc());
    if (!decoder || !packet || !picture) {
        error = errorText(AVERROR(ENOMEM));
        return nullptr;
    }
    int result = avcodec_parameters_to_context(decoder.get(), stream->codecpar);
    if (result < 0) {
        error = errorText(result);
        return nullptr;
    }
    decoder->pkt_timebase = stream->time_base;
    // Let FFmpeg pick the thread count; frame threads overlap decoding with the tool's work.
    decoder->thread_count = 0;
    decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    result = avcodec_open2(decoder.get(), codec, nullptr);
    if (result < 0) {
        error = errorText(result);
        return nullptr;
    }
    // Only the chosen stream is demuxed into packets.
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        input->streams[i]->discard =
            static_cast<int>(i) == streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    return std::make_unique<FfmpegFrameReader>(std::move(input), std::move(decoder), streamIndex,
                                               format, std::move(packet), std::move(picture));
}

}  // namespace platform::video::ffmpeg

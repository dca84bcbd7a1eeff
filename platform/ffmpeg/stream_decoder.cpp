#include "platform/ffmpeg/stream_decoder.h"

#include <algorithm>
#include <atomic>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace platform::ffmpeg {

namespace {

bool isPcm(AVCodecID codec) {
    return codec >= AV_CODEC_ID_FIRST_AUDIO && codec < AV_CODEC_ID_ADPCM_IMA_QT;
}

// A PCM packet holds whole sample frames; trailing bytes of a partial one (a 16-bit WAV
// whose data has an odd length) are dropped, as the decoder cannot use them. False when
// nothing is left.
bool trimToWholeSampleFrames(const AVCodecParameters& parameters, AVPacket& packet) {
    if (parameters.codec_type != AVMEDIA_TYPE_AUDIO || !isPcm(parameters.codec_id) ||
        parameters.block_align <= 0) {
        return true;
    }
    packet.size -= packet.size % parameters.block_align;
    return packet.size > 0;
}

}  // namespace

// The bytes of decoded pictures one decoder holds, counted as its pictures are made and
// released (on any of its threads), against a limit.
class PictureBudget : public std::enable_shared_from_this<PictureBudget> {
  public:
    explicit PictureBudget(std::int64_t limitBytes) : limitBytes_(limitBytes) {}

    // The decoder's get_buffer2: FFmpeg's own pictures, each carrying its share of the
    // budget until its last reference goes.
    static int getBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
        const int result = avcodec_default_get_buffer2(context, frame, flags);
        if (result < 0) {
            return result;
        }
        auto& budget = *static_cast<PictureBudget*>(context->opaque);
        std::int64_t bytes = 0;
        for (const AVBufferRef* buffer : frame->buf) {
            bytes += buffer != nullptr ? static_cast<std::int64_t>(buffer->size) : 0;
        }
        for (int i = 0; i < frame->nb_extended_buf; ++i) {
            bytes += static_cast<std::int64_t>(frame->extended_buf[i]->size);
        }
        if (budget.inUse_.fetch_add(bytes) + bytes > budget.limitBytes_) {
            budget.inUse_.fetch_sub(bytes);
            budget.exceeded_ = true;
            av_frame_unref(frame);
            return AVERROR(ENOMEM);
        }
        // The first plane's buffer is wrapped: all planes of a picture go together.
        auto share =
            std::make_unique<Share>(Share{frame->buf[0], budget.shared_from_this(), bytes});
        AVBufferRef* counted =
            av_buffer_create(frame->buf[0]->data, frame->buf[0]->size, release, share.get(), 0);
        if (counted == nullptr) {
            budget.inUse_.fetch_sub(bytes);
            av_frame_unref(frame);
            return AVERROR(ENOMEM);
        }
        share.release();  // owned by `counted` until release()
        frame->buf[0] = counted;
        return 0;
    }

    // True once a picture was refused. Decoders report that in their own words (H.264
    // as invalid data).
    bool exceeded() const { return exceeded_; }

  private:
    struct Share {
        AVBufferRef* picture;
        std::shared_ptr<PictureBudget> budget;
        std::int64_t bytes;
    };

    static void release(void* opaque, std::uint8_t*) {
        std::unique_ptr<Share> share(static_cast<Share*>(opaque));
        av_buffer_unref(&share->picture);
        share->budget->inUse_.fetch_sub(share->bytes);
    }

    const std::int64_t limitBytes_;
    std::atomic<std::int64_t> inUse_{0};
    std::atomic<bool> exceeded_{false};
};

Result<std::unique_ptr<StreamDecoder>> StreamDecoder::open(std::unique_ptr<MediaFile> file,
                                                           int streamIndex,
                                                           const DecoderSettings& settings) {
    AVFormatContext& format = file->format();
    if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= format.nb_streams) {
        return failureOf(AVERROR_STREAM_NOT_FOUND);
    }
    const AVStream& stream = *format.streams[streamIndex];
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr) {
        return failureOf(AVERROR_DECODER_NOT_FOUND);
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    PacketPtr packet(av_packet_alloc());
    if (!context || !packet) {
        return failureOf(AVERROR(ENOMEM));
    }
    int result = avcodec_parameters_to_context(context.get(), stream.codecpar);
    if (result < 0) {
        return failureOf(result);
    }
    context->pkt_timebase = stream.time_base;
    if (context->codec_type == AVMEDIA_TYPE_AUDIO &&
        context->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        // A raw PCM WAV names no layout: take the default for its channel count.
        const int channels = context->ch_layout.nb_channels;
        av_channel_layout_uninit(&context->ch_layout);
        av_channel_layout_default(&context->ch_layout, channels);
    }
    context->thread_count = settings.threadCount;
    context->thread_type = settings.threadType;
    std::shared_ptr<PictureBudget> budget;
    if (settings.pictureBudgetBytes > 0 && context->codec_type == AVMEDIA_TYPE_VIDEO) {
        budget = std::make_shared<PictureBudget>(settings.pictureBudgetBytes);
        context->opaque = budget.get();
        context->get_buffer2 = PictureBudget::getBuffer;
    }
    result = avcodec_open2(context.get(), codec, nullptr);
    if (result < 0) {
        return failureOf(result);
    }
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        format.streams[i]->discard =
            static_cast<int>(i) == streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    return std::make_unique<StreamDecoder>(std::move(file), streamIndex, std::move(context),
                                           std::move(packet), std::move(budget), settings);
}

StreamDecoder::StreamDecoder(std::unique_ptr<MediaFile> file, int streamIndex,
                             CodecContextPtr codec, PacketPtr packet,
                             std::shared_ptr<PictureBudget> budget, const DecoderSettings& settings)
    : file_(std::move(file)),
      streamIndex_(streamIndex),
      budget_(std::move(budget)),
      codec_(std::move(codec)),
      packet_(std::move(packet)),
      settings_(settings) {}

StreamDecoder::~StreamDecoder() = default;

int StreamDecoder::receive(AVFrame& frame) {
    av_frame_unref(&frame);
    if (ended_ != 0) {
        return ended_;
    }
    for (;;) {
        const int result = avcodec_receive_frame(codec_.get(), &frame);
        if (result == 0) {
            ++framesDecoded_;
            return 0;
        }
        if (result == AVERROR_EOF || (result == AVERROR(EAGAIN) && draining_)) {
            // Drained (a drained decoder that asks for more input has ended too).
            ended_ = endStatus();
            return ended_;
        }
        if (result != AVERROR(EAGAIN)) {
            ended_ = budget_ && budget_->exceeded() ? AVERROR(ENOMEM) : result;
            return ended_;
        }
        feed();
    }
}

// Sends the next packet of the stream to the decoder. At the end of the input, or when
// reading or decoding a packet fails, starts draining the decoder instead, so that the
// frames decoded so far still come out before the end or the failure.
void StreamDecoder::feed() {
    AVFormatContext& format = file_->format();
    for (;;) {
        int result = av_read_frame(&format, packet_.get());
        if (result >= 0 && packet_->stream_index != streamIndex_) {
            av_packet_unref(packet_.get());
            continue;
        }
        if (result >= 0) {
            if (!trimToWholeSampleFrames(*stream().codecpar, *packet_)) {
                av_packet_unref(packet_.get());
                continue;
            }
            ++packetsRead_;
            if (settings_.leaveUndecoded && settings_.leaveUndecoded(*packet_)) {
                av_packet_unref(packet_.get());
                continue;
            }
            result = avcodec_send_packet(codec_.get(), packet_.get());
            av_packet_unref(packet_.get());
            if (result >= 0 || (result == AVERROR_INVALIDDATA && settings_.skipDamagedPackets)) {
                return;
            }
        }
        if (result != AVERROR_EOF) {
            inputError_ = result;
        }
        draining_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
        return;
    }
}

int StreamDecoder::endStatus() const {
    if (budget_ && budget_->exceeded()) {
        return AVERROR(ENOMEM);
    }
    if (inputError_ != 0) {
        return inputError_;
    }
    const AVStream& s = stream();
    const bool hasContent =
        packetsRead_ > 0 || s.nb_frames > 0 || avformat_index_get_entries_count(&s) > 0;
    if ((framesDecoded_ == 0 && hasContent) || endsBeforeItsIndex()) {
        return AVERROR_INVALIDDATA;
    }
    return AVERROR_EOF;
}

// True when the stream ended short of the packets its index lists, and that index
// places data beyond the end of the file: the file was cut.
bool StreamDecoder::endsBeforeItsIndex() const {
    const AVStream& s = stream();
    const int entries = avformat_index_get_entries_count(&s);
    if (packetsRead_ >= entries) {
        return false;
    }
    std::int64_t indexEnd = 0;
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(&s), i);
        if (entry != nullptr && entry->pos >= 0) {
            indexEnd = std::max(indexEnd, entry->pos + entry->size);
        }
    }
    const std::int64_t size = file_->sizeBytes();
    return size >= 0 && indexEnd > size;
}

}  // namespace platform::ffmpeg

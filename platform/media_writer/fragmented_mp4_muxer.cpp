#include "platform/media_writer/fragmented_mp4_muxer.h"

namespace platform::media_writer {
namespace {

constexpr int kIoBufferBytes = 1 << 16;
// Fragments only when asked (flushFragment), an empty movie box in the header so that
// every sample lives in a fragment, and fragment-relative data offsets so that each
// fragment stands on its own.
constexpr const char* kMovieFlags = "frag_custom+empty_moov+default_base_moof";

}  // namespace

Result<std::unique_ptr<FragmentedMp4Muxer>> FragmentedMp4Muxer::make() {
    AVFormatContext* output = nullptr;
    if (const int r = avformat_alloc_output_context2(&output, nullptr, "mp4", nullptr);
        r < 0 || output == nullptr) {
        return failureOf(r < 0 ? r : AVERROR(ENOMEM));
    }
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
    AVIOContext* io = buffer == nullptr ? nullptr
                                        : avio_alloc_context(buffer, kIoBufferBytes, 1, nullptr,
                                                             nullptr, &collect, nullptr);
    if (io == nullptr) {
        av_free(buffer);
        avformat_free_context(output);
        return failureOf(AVERROR(ENOMEM));
    }
    auto muxer = std::make_unique<FragmentedMp4Muxer>(Key{}, output, io);
    io->opaque = muxer.get();
    return muxer;
}

FragmentedMp4Muxer::FragmentedMp4Muxer(Key, AVFormatContext* output, AVIOContext* io)
    : output_(output), io_(io), heldVideo_(av_packet_alloc()) {
    // Not seekable: the muxer only ever appends, which is what keeps each chunk whole.
    output_->pb = io_;
    output_->flags |= AVFMT_FLAG_CUSTOM_IO;
}

FragmentedMp4Muxer::~FragmentedMp4Muxer() {
    avformat_free_context(output_);
    av_freep(&io_->buffer);
    avio_context_free(&io_);
}

int FragmentedMp4Muxer::collect(void* opaque, std::uint8_t* bytes, int size) {
    auto& written = static_cast<FragmentedMp4Muxer*>(opaque)->written_;
    written.insert(written.end(), bytes, bytes + size);
    return size;
}

bool FragmentedMp4Muxer::wantsGlobalHeaders() const {
    return (output_->oformat->flags & AVFMT_GLOBALHEADER) != 0;
}

AVStream* FragmentedMp4Muxer::addStream(const AVCodecContext& encoder) {
    AVStream* stream = avformat_new_stream(output_, nullptr);
    if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, &encoder) < 0) {
        return nullptr;
    }
    stream->time_base = encoder.time_base;
    if (encoder.codec_type == AVMEDIA_TYPE_VIDEO) {
        stream->avg_frame_rate = encoder.framerate;
        videoStream_ = stream;
    }
    return stream;
}

Result<FragmentedMp4Muxer::Bytes> FragmentedMp4Muxer::take() {
    avio_flush(io_);
    if (io_->error < 0) {
        return failureOf(io_->error);
    }
    Bytes bytes = std::move(written_);
    written_.clear();
    return bytes;
}

Result<FragmentedMp4Muxer::Bytes> FragmentedMp4Muxer::writeHeader() {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", kMovieFlags, 0);
    const int r = avformat_write_header(output_, &options);
    av_dict_free(&options);
    if (r < 0) {
        return failureOf(r);
    }
    return take();
}

std::optional<Failure> FragmentedMp4Muxer::write(AVPacket& packet, AVRational encoderTimeBase,
                                                 AVStream& stream) {
    av_packet_rescale_ts(&packet, encoderTimeBase, stream.time_base);
    packet.stream_index = stream.index;
    if (&stream == videoStream_) {
        if (!heldVideo_) {
            return failureOf(AVERROR(ENOMEM));
        }
        if (videoHeld_) {
            const std::int64_t step =
                heldVideo_->dts != AV_NOPTS_VALUE && packet.dts != AV_NOPTS_VALUE
                    ? packet.dts - heldVideo_->dts
                    : 0;
            if (auto failure = writeHeldVideo(step)) {
                return failure;
            }
        }
        av_packet_move_ref(heldVideo_.get(), &packet);
        videoHeld_ = true;
        return std::nullopt;
    }
    // Each track's samples wait in the muxer until the fragment is flushed, so the
    // tracks need no interleaving here.
    if (const int r = av_write_frame(output_, &packet); r < 0) {
        return failureOf(r);
    }
    return std::nullopt;
}

std::optional<Failure> FragmentedMp4Muxer::writeHeldVideo(std::int64_t duration) {
    AVPacket& packet = *heldVideo_;
    if (duration > 0) {
        packet.duration = duration;
        lastVideoDuration_ = duration;
    } else if (lastVideoDuration_ > 0) {
        packet.duration = lastVideoDuration_;  // the last one: as long as the step before
    }
    if (packet.dts != AV_NOPTS_VALUE) {
        if (fragmentStartDts_ == AV_NOPTS_VALUE) {
            fragmentStartDts_ = packet.dts;
        }
        lastVideoDts_ = packet.dts;
    }
    const int r = av_write_frame(output_, &packet);
    av_packet_unref(&packet);
    videoHeld_ = false;
    if (r < 0) {
        return failureOf(r);
    }
    return std::nullopt;
}

bool FragmentedMp4Muxer::fragmentDue() const {
    if (videoStream_ == nullptr || fragmentStartDts_ == AV_NOPTS_VALUE) {
        return false;
    }
    const double seconds =
        static_cast<double>(lastVideoDts_ - fragmentStartDts_) * av_q2d(videoStream_->time_base);
    return seconds >= kFragmentSeconds;
}

Result<FragmentedMp4Muxer::Bytes> FragmentedMp4Muxer::flushFragment() {
    if (const int r = av_write_frame(output_, nullptr); r < 0) {
        return failureOf(r);
    }
    fragmentStartDts_ = AV_NOPTS_VALUE;
    return take();
}

Result<FragmentedMp4Muxer::Bytes> FragmentedMp4Muxer::finish() {
    if (videoHeld_) {
        if (auto failure = writeHeldVideo(0)) {
            return *failure;
        }
    }
    if (const int r = av_write_trailer(output_); r < 0) {
        return failureOf(r);
    }
    return take();
}

}  // namespace platform::media_writer

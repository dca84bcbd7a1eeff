#include "platform/media_writer/video_encoder.h"

namespace platform::media_writer {
namespace {

constexpr AVRational kVideoTimeBase{1, 90000};
constexpr AVRational kNanoseconds{1, 1000000000};

}  // namespace

Result<std::unique_ptr<VideoEncoder>> VideoEncoder::open(const VideoSettings& settings,
                                                         bool globalHeader) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        return Failure{"H.264 encoder (libx264) not available"};
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return failureOf(AVERROR(ENOMEM));
    }
    AVCodecContext* c = context.get();
    c->width = static_cast<int>(settings.width);
    c->height = static_cast<int>(settings.height);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = kVideoTimeBase;
    c->framerate = AVRational{settings.compression.expectedSourceFrameRate, 1};
    c->bit_rate = settings.compression.averageBitRate;
    c->gop_size = 2 * settings.compression.expectedSourceFrameRate;
    c->colorspace = AVCOL_SPC_SMPTE170M;  // the converter's coefficients
    c->color_range = AVCOL_RANGE_MPEG;
    c->thread_count = 0;  // one per core
    if (globalHeader) {
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    // The fastest preset keeps a phone-sized 60 fps source real-time on two cores (frame
    // threads, no latency tuning: a file needs throughput, not low delay); the 8×8
    // transform keeps the stream in the High profile, which that preset would drop.
    AVDictionary* raw = nullptr;
    av_dict_set(&raw, "preset", "ultrafast", 0);
    av_dict_set(&raw, "profile", "high", 0);
    av_dict_set(&raw, "x264-params", "8x8dct=1", 0);
    const int opened = avcodec_open2(c, codec, &raw);
    av_dict_free(&raw);
    if (opened < 0) {
        return failureOf(opened);  // e.g. a picture too small to encode
    }
    auto encoder = std::make_unique<VideoEncoder>(std::move(context));
    if (!encoder->packet_) {
        return failureOf(AVERROR(ENOMEM));
    }
    return encoder;
}

std::optional<Failure> VideoEncoder::encode(AVFrame& picture, std::int64_t ns,
                                            const PacketSink& sink) {
    std::int64_t pts = av_rescale_q(ns, kNanoseconds, kVideoTimeBase);
    if (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_) {
        pts = lastPts_ + 1;
    }
    lastPts_ = pts;
    picture.pts = pts;
    if (const int r = avcodec_send_frame(context_.get(), &picture); r < 0) {
        return failureOf(r);
    }
    return drainPackets(*context_, *packet_, sink);
}

std::optional<Failure> VideoEncoder::finish(const PacketSink& sink) {
    if (const int r = avcodec_send_frame(context_.get(), nullptr); r < 0 && r != AVERROR_EOF) {
        return failureOf(r);
    }
    return drainPackets(*context_, *packet_, sink);
}

}  // namespace platform::media_writer

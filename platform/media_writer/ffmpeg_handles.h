// The movie writer's FFmpeg pieces: the output owner, borrowed frames, threaded scalers.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavutil/opt.h>
}

#include "platform/ffmpeg/handles.h"

namespace platform::media_writer {

struct DictionaryFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
// An output format context together with its open file.
struct OutputFree {
    void operator()(AVFormatContext* f) const {
        if (f->pb != nullptr && !(f->oformat->flags & AVFMT_NOFILE)) {
            avio_closep(&f->pb);
        }
        avformat_free_context(f);
    }
};

using platform::ffmpeg::CodecContextPtr;
using platform::ffmpeg::errorText;
using platform::ffmpeg::FramePtr;
using platform::ffmpeg::PacketPtr;
using SwsPtr = platform::ffmpeg::ScalerPtr;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

// A frame over pixels that someone else owns, marked reference-counted so that the
// scaler reads or writes them in place instead of copying them first. The frame must
// not outlive the pixels.
inline FramePtr borrowedFrame(std::uint8_t* data, int bytesPerRow, int width, int height,
                              AVPixelFormat format) {
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        return nullptr;
    }
    frame->buf[0] = av_buffer_create(
        data, static_cast<std::size_t>(bytesPerRow) * static_cast<std::size_t>(height),
        [](void*, std::uint8_t*) {}, nullptr, 0);
    if (frame->buf[0] == nullptr) {
        return nullptr;
    }
    frame->data[0] = data;
    frame->linesize[0] = bytesPerRow;
    frame->width = width;
    frame->height = height;
    frame->format = format;
    return frame;
}

// A scaler that spreads its work over every core.
inline SwsPtr threadedScaler(int srcW, int srcH, AVPixelFormat srcFormat, int dstW, int dstH,
                             AVPixelFormat dstFormat, int flags) {
    SwsPtr scaler(sws_alloc_context());
    if (!scaler) {
        return nullptr;
    }
    SwsContext* sws = scaler.get();
    av_opt_set_int(sws, "srcw", srcW, 0);
    av_opt_set_int(sws, "srch", srcH, 0);
    av_opt_set_int(sws, "src_format", srcFormat, 0);
    av_opt_set_int(sws, "dstw", dstW, 0);
    av_opt_set_int(sws, "dsth", dstH, 0);
    av_opt_set_int(sws, "dst_format", dstFormat, 0);
    av_opt_set_int(sws, "sws_flags", flags, 0);
    av_opt_set_int(sws, "threads", 0, 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
        return nullptr;
    }
    return scaler;
}

}  // namespace platform::media_writer

// The movie writer's FFmpeg pieces: borrowed frames and threaded scalers, beside the
// handle owners every FFmpeg-backed service shares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/opt.h>
}

#include "platform/ffmpeg/handles.h"

namespace platform::media_writer {

using platform::ffmpeg::CodecContextPtr;
using platform::ffmpeg::errorText;
using platform::ffmpeg::failureOf;
using platform::ffmpeg::FramePtr;
using platform::ffmpeg::PacketPtr;
using platform::ffmpeg::ScalerPtr;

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
inline ScalerPtr threadedScaler(int srcW, int srcH, AVPixelFormat srcFormat, int dstW, int dstH,
                                AVPixelFormat dstFormat, int flags) {
    ScalerPtr scaler(sws_alloc_context());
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

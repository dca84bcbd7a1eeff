// Owners of FFmpeg objects, so that every exit path frees them, and FFmpeg error codes
// as text and as failures. Shared by the video reader, the movie writer and the audio reader.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>
#include <string>

#include "platform/failure.h"

namespace platform::ffmpeg {

struct CodecContextFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerFreer {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct BufferFreer {
    void operator()(std::uint8_t* bytes) const { av_free(bytes); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFreer>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFreer>;
using BufferPtr = std::unique_ptr<std::uint8_t, BufferFreer>;

// The library's text for an error code, e.g. "Invalid data found when processing input";
// for system errors, the strerror text.
inline std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) {
        return "Error number " + std::to_string(code) + " occurred";
    }
    return text;
}

// The failure an FFmpeg error code stands for, described by errorText.
inline Failure failureOf(int code) {
    return Failure{errorText(code)};
}

}  // namespace platform::ffmpeg

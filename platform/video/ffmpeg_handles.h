// Owning handles for FFmpeg objects, so that every exit path frees them.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

namespace platform::video::ffmpeg {

struct FormatContextCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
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
struct BufferFreer {
    void operator()(std::uint8_t* bytes) const { av_free(bytes); }
};

using FormatContext = std::unique_ptr<AVFormatContext, FormatContextCloser>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using Scaler = std::unique_ptr<SwsContext, ScalerFreer>;
using Buffer = std::unique_ptr<std::uint8_t, BufferFreer>;

// The library's text for an error code, e.g. "Invalid data found when processing input".
std::string describeError(int code);

// The demuxer of the file at `path` with its streams probed, or the error code.
struct OpenedInput {
    FormatContext context;
    int error = 0;
};
OpenedInput openInput(const std::string& path);

// Index of the first video stream that is a real picture track (no attached cover art,
// no rendered text), or -1.
int firstVideoStreamIndex(const AVFormatContext& context);

}  // namespace platform::video::ffmpeg

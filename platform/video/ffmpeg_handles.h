// The video reader's FFmpeg pieces: handle types and opening a file as input.
#pragma once

#include <string>

#include "platform/ffmpeg/handles.h"

namespace platform::video::ffmpeg {

using FormatContext = platform::ffmpeg::InputPtr;
using CodecContext = platform::ffmpeg::CodecContextPtr;
using FramePtr = platform::ffmpeg::FramePtr;
using PacketPtr = platform::ffmpeg::PacketPtr;
using Scaler = platform::ffmpeg::ScalerPtr;
using Buffer = platform::ffmpeg::BufferPtr;
using platform::ffmpeg::errorText;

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

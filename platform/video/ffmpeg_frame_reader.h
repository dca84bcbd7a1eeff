// Decoding one stream of an opened FFmpeg demuxer into frames in presentation order.
#pragma once

#include <memory>
#include <string>

#include "platform/video/ffmpeg_handles.h"
#include "platform/video/video_asset.h"

namespace platform::video::ffmpeg {

// Opens a decoder (with FFmpeg's own frame threads) for stream `streamIndex` of `input`
// and returns a reader that owns both. On failure returns null and sets `error`.
std::unique_ptr<FrameReader> startFrameReader(FormatContext input, int streamIndex,
                                              PixelFormat format, std::string& error);

}  // namespace platform::video::ffmpeg

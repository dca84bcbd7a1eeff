// Decoding the video track of an opened media file into frames in presentation order.
#pragma once

#include <memory>
#include <string>

#include "platform/ffmpeg/media_file.h"
#include "platform/video/video_asset.h"

namespace platform::video {

// Opens a decoder for stream `streamIndex` of `file`, with threads sized to the
// stream's pictures and a bound on the pictures it holds (decoder_limits.h), and returns a reader
// that owns both; on failure, the text of FFmpeg's error code. With `skippable`, the
// unreferenced pictures of a progressive H.264 stream may be left undecoded.
Result<std::unique_ptr<FrameReader>> startFfmpegFrameReader(std::unique_ptr<ffmpeg::MediaFile> file,
                                                            int streamIndex, PixelFormat format,
                                                            SkipQuery skippable = {});

}  // namespace platform::video

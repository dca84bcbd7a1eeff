// Turns a decoded FFmpeg picture into a Frame of the requested pixel format, sharing
// the decoder's planes when they already are in that format and converting into one
// reused buffer otherwise.
#pragma once

#include <cstddef>

#include "platform/ffmpeg/handles.h"
#include "platform/video/video_asset.h"

namespace platform::video {

class FrameConverter {
  public:
    explicit FrameConverter(PixelFormat format) : format_(format) {}

    // Sets the picture fields of `frame` from `decoded`. The planes point into `decoded`
    // or into this converter's buffer. Returns 0, or an FFmpeg error code.
    int convert(const AVFrame& decoded, Frame& frame);

  private:
    bool isSharedAsIs(const AVFrame& decoded) const;
    bool needsOnlyRangeExpansion(const AVFrame& decoded) const;
    int prepareBuffer(int width, int height);
    int prepareScaler(const AVFrame& decoded);

    const PixelFormat format_;
    // What scaler_ was made for; remade when the decoded pictures change.
    int scalerWidth_ = 0;
    int scalerHeight_ = 0;
    int scalerFormat_ = -1;
    int scalerRange_ = -1;
    int scalerSpace_ = -1;
    ffmpeg::ScalerPtr scaler_;
    // The reused output picture, of bufferWidth_ x bufferHeight_ pixels.
    int bufferWidth_ = 0;
    int bufferHeight_ = 0;
    ffmpeg::BufferPtr buffer_;
    std::uint8_t* planes_[3] = {nullptr, nullptr, nullptr};
    int strides_[3] = {0, 0, 0};
};

}  // namespace platform::video

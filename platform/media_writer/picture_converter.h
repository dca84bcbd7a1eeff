// Turns BGRA frames into the video encoder's 4:2:0 pictures: a frame of the output size by
// one colour conversion, a frame of another size scaled by its placement straight into the
// picture over opaque black. Both passes run on several threads: on one, the conversion
// alone would cost as much as the encoding.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "platform/media/pixel_buffer.h"
#include "platform/media_writer/asset_writer.h"
#include "platform/media_writer/ffmpeg_handles.h"

namespace platform::media_writer {

class PictureConverter {
  public:
    // A converter to `width` × `height` pictures.
    static Result<std::unique_ptr<PictureConverter>> make(int width, int height);

    // `frame` as a new picture: converted when `placement` is absent (the frame is of the
    // output size), else drawn by `placement` over black.
    Result<FramePtr> convert(media::PixelBuffer& frame, const std::optional<Placement>& placement);

    PictureConverter(int width, int height, ScalerPtr converter)
        : width_(width), height_(height), converter_(std::move(converter)) {}

  private:
    std::optional<Failure> conform(media::PixelBuffer& frame, const Placement& placement,
                                   AVFrame& picture);

    int width_;
    int height_;
    ScalerPtr converter_;  // BGRA to 4:2:0 at the output size
    // BGRA of another size to 4:2:0, scaled; rebuilt when the sizes change.
    ScalerPtr conformer_;
    std::array<int, 4> conformerSizes_{};
};

}  // namespace platform::media_writer

// Drawing a frame scaled and placed over opaque black into another pixel buffer.
#pragma once

#include <memory>

#include "platform/media/pixel_buffer.h"

namespace platform::media_writer {

// Where the scaled source lands in the destination, in destination pixels (top-left
// origin): origin and size may be fractional; the renderer rounds them to whole pixels.
struct Placement {
    double scale = 1;
    double x = 0;
    double y = 0;
};

class FrameCompositor {
  public:
    virtual ~FrameCompositor() = default;
    // `destination` becomes black with `source` scaled by placement.scale drawn at
    // (placement.x, placement.y). False when nothing could be rendered.
    virtual bool render(const media::PixelBuffer& source, const Placement& placement,
                        media::PixelBuffer& destination) = 0;
};

// libswscale scaling, without cached intermediates beyond the last scaler's state.
std::unique_ptr<FrameCompositor> makeSwscaleCompositor();

}  // namespace platform::media_writer

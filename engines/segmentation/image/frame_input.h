// Turning a decoded frame into a network input: the upright picture, resized to the
// network's input size, as RGB floats in [0, 1], NHWC. Frames come as 8-bit 4:2:0
// planes in either range, so that the full-size picture is never converted to RGB:
// only the network-sized one is.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/orientation.h"
#include "platform/video/video_asset.h"

namespace engines::segmentation {

namespace video = platform::video;

class FrameInput {
  public:
    FrameInput(int inputWidth, int inputHeight);
    ~FrameInput();
    FrameInput(const FrameInput&) = delete;
    FrameInput& operator=(const FrameInput&) = delete;

    // Writes inputWidth x inputHeight x 3 floats to `out`. Returns false when the frame
    // has no picture or is not in 4:2:0 planes, or resizing failed.
    bool prepare(const video::Frame& frame, common::Orientation orientation, std::span<float> out);

  private:
    struct Context;
    int width_;
    int height_;
    std::unique_ptr<Context> context_;
};

// Where the upright picture's sample (x, y) lies in the stored picture of size
// storedWidth x storedHeight, for `orientation`.
struct StoredPoint {
    int x, y;
};
StoredPoint storedPointOf(int x, int y, int storedWidth, int storedHeight,
                          common::Orientation orientation);

}  // namespace engines::segmentation

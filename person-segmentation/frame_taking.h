// Which decoded frames are taken for segmentation: those with a finite time and a
// picture that come at least the smallest interval after the last taken one.
#pragma once

#include <limits>

#include "platform/video/video_asset.h"

namespace person_segmentation {

class FrameTaker {
  public:
    explicit FrameTaker(double maxFps) : minInterval_(1.0 / maxFps) {}

    // Whether `frame`, the next decoded frame, is taken.
    bool takes(const platform::video::Frame& frame);

  private:
    double minInterval_;
    double lastTime_ = -std::numeric_limits<double>::infinity();
};

}  // namespace person_segmentation

#include "person-segmentation/frame_taking.h"

#include <cmath>

namespace person_segmentation {

namespace {

// Lets a source running exactly at the largest rate, with slightly uneven times, keep
// every frame.
constexpr double kRateAllowanceSeconds = 0.002;

}  // namespace

bool FrameTaker::takes(const platform::video::Frame& frame) {
    const double t = frame.presentationSeconds;
    if (!std::isfinite(t) || !frame.hasImage)
        return false;
    if (t - lastTime_ < minInterval_ - kRateAllowanceSeconds)
        return false;
    lastTime_ = t;
    return true;
}

}  // namespace person_segmentation

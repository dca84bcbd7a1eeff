#include "platform/segmentation/fake_segmenter.h"

namespace platform::segmentation {

std::optional<MaskView> FakeSegmenter::segment(const video::Frame& frame,
                                               common::Orientation orientation) {
    frameTimes.push_back(frame.presentationSeconds);
    orientations.push_back(orientation);
    Outcome outcome = fallback;
    if (!plan.empty()) {
        outcome = plan.front();
        plan.pop_front();
    }
    if (!outcome.succeeds)
        return std::nullopt;
    mask_.assign(static_cast<std::size_t>(width_) * height_, outcome.value);
    return MaskView{mask_.data(), width_, height_, width_};
}

}  // namespace platform::segmentation

#include "platform/segmentation/fake_segmenter.h"

#include <stdexcept>

namespace platform::segmentation {

namespace {

class Forwarding final : public PersonSegmenter {
  public:
    explicit Forwarding(PersonSegmenter& target) : target_(target) {}
    std::size_t inputSize() const override { return target_.inputSize(); }
    bool prepare(const video::Frame& frame, common::Orientation orientation,
                 std::span<float> input) override {
        return target_.prepare(frame, orientation, input);
    }
    std::optional<MaskView> segment(std::span<const float> input) override {
        return target_.segment(input);
    }

  private:
    PersonSegmenter& target_;
};

}  // namespace

std::unique_ptr<PersonSegmenter> borrowed(PersonSegmenter& target) {
    return std::make_unique<Forwarding>(target);
}

bool FakeSegmenter::prepare(const video::Frame& frame, common::Orientation orientation,
                            std::span<float> input) {
    common::MutexLock lock(mutex_);
    // The input carries the index of what was prepared: exact in a float for any
    // number of frames a test uses.
    input[0] = static_cast<float>(prepared_.size());
    prepared_.push_back({frame.presentationSeconds, orientation});
    return true;
}

std::optional<MaskView> FakeSegmenter::segment(std::span<const float> input) {
    common::MutexLock lock(mutex_);
    const auto index = static_cast<std::size_t>(input[0]);
    const Prepared& p = prepared_.at(index);
    frameTimes.push_back(p.time);
    orientations.push_back(p.orientation);
    const Outcome outcome = index < plan.size() ? plan[index] : fallback;
    if (outcome.throws)
        throw std::runtime_error("fake segmenter broke");
    if (!outcome.succeeds)
        return std::nullopt;
    std::vector<std::uint8_t>& mask = masks_[index];
    mask.assign(static_cast<std::size_t>(width_) * height_, outcome.value);
    if (outcome.empty)
        return MaskView{mask.data(), 0, height_, width_};
    return MaskView{mask.data(), width_, height_, width_};
}

}  // namespace platform::segmentation

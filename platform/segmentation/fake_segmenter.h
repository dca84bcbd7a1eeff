// A scripted person segmenter for unit tests: each segmentation takes the next planned
// outcome (a mask filled with one value, or a failure) and records which frame it was
// given. Frames may be prepared on one thread while another segments.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/segmentation/person_segmenter.h"

namespace platform::segmentation {

class FakeSegmenter : public PersonSegmenter {
  public:
    struct Outcome {
        bool succeeds = true;
        std::uint8_t value = 0;  // every sample of the mask
        bool throws = false;     // segment() throws std::runtime_error("fake segmenter broke")
        bool empty = false;      // succeeds with a mask of no samples, which cannot be resampled
    };

    FakeSegmenter(int maskWidth, int maskHeight) : width_(maskWidth), height_(maskHeight) {}

    // Planned outcomes, used in order; once used up, every call succeeds with `fallback`.
    std::deque<Outcome> plan;
    Outcome fallback{true, 200};
    // The time and orientation of each frame segmented, in the order of segmentation.
    std::vector<double> frameTimes;
    std::vector<common::Orientation> orientations;

    std::size_t inputSize() const override { return 1; }
    bool prepare(const video::Frame& frame, common::Orientation orientation,
                 std::span<float> input) override;
    std::optional<MaskView> segment(std::span<const float> input) override;

  private:
    struct Prepared {
        double time;
        common::Orientation orientation;
    };

    int width_;
    int height_;
    std::mutex mutex_;                // guards prepared_
    std::vector<Prepared> prepared_;  // what each input names by its index
    std::vector<std::uint8_t> mask_;
};

// A segmenter that forwards every call to `target`, which the caller keeps: what a test
// hands to code that takes ownership of its segmenter.
std::unique_ptr<PersonSegmenter> borrowed(PersonSegmenter& target);

}  // namespace platform::segmentation

// A scripted person segmenter for unit tests: the n-th frame prepared gets the n-th planned
// outcome (a mask filled with one value, or a failure), and each segmentation records
// which frame it was given. Frames may be prepared on one thread while others segment,
// also through several borrowed() instances at once: each frame's mask stays valid to the
// end of the run, so that no instance overwrites what another handed out.
#pragma once

#include <deque>
#include <map>
#include <vector>

#include "common/mutex.h"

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

    // Planned outcomes, one per prepared frame in the order of preparing; frames past
    // them succeed with `fallback`. Set before the run.
    std::deque<Outcome> plan;
    Outcome fallback{true, 200};
    // The time and orientation of each frame segmented, in the order of segmentation.
    // Written under the fake's lock while a run lasts, read after it.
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
    common::Mutex mutex_;
    std::vector<Prepared> prepared_ GUARDED_BY(mutex_);  // what each input names by its index
    // The mask of each frame segmented, by the index of its input.
    std::map<std::size_t, std::vector<std::uint8_t>> masks_ GUARDED_BY(mutex_);
};

// A segmenter that forwards every call to `target`, which the caller keeps: what a test
// hands to code that takes ownership of its segmenter.
std::unique_ptr<PersonSegmenter> borrowed(PersonSegmenter& target);

}  // namespace platform::segmentation

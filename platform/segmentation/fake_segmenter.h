// A scripted person segmenter for unit tests: each call takes the next planned
// outcome (a mask filled with one value, or a failure) and records what it was given.
#pragma once

#include <deque>
#include <vector>

#include "platform/segmentation/person_segmenter.h"

namespace platform::segmentation {

class FakeSegmenter : public PersonSegmenter {
  public:
    struct Outcome {
        bool succeeds = true;
        std::uint8_t value = 0;  // every sample of the mask
    };

    FakeSegmenter(int maskWidth, int maskHeight) : width_(maskWidth), height_(maskHeight) {}

    // Planned outcomes, used in order; once used up, every call succeeds with `fallback`.
    std::deque<Outcome> plan;
    Outcome fallback{true, 200};
    // What each call was given.
    std::vector<double> frameTimes;
    std::vector<common::Orientation> orientations;

    std::optional<MaskView> segment(const video::Frame& frame,
                                    common::Orientation orientation) override;

  private:
    int width_;
    int height_;
    std::vector<std::uint8_t> mask_;
};

}  // namespace platform::segmentation

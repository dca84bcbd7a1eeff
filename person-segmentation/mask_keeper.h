// The mask that each record carries, in the order of the taken frames: the frame's
// own mask resampled to the record size, or the last good one (zeros before the first)
// when its segmentation failed; and the rule that ends a run whose segmentation never
// succeeds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "person-segmentation/geometry.h"
#include "person-segmentation/services.h"
#include "platform/segmentation/person_segmenter.h"

namespace person_segmentation {

class MaskKeeper {
  public:
    explicit MaskKeeper(MaskSize size);

    // Takes the next taken frame, whose segmentation gave `mask` (null: it failed).
    // Returns the failure that ends the run at this frame, if it does; otherwise mask()
    // is this frame's record mask.
    std::optional<common::ToolFailure> next(const platform::segmentation::MaskView* mask);

    // The mask of the last record, width x height bytes row after row.
    std::span<const std::uint8_t> mask() const { return scaled_; }
    // The number of records so far: frames taken that did not end the run.
    std::int64_t records() const { return records_; }
    // True once a frame has succeeded: from then on every frame makes a record (a
    // failed one repeats the last good mask), so no later frame can end the run and
    // next() no longer decides anything but the masks, which only need the frames in
    // order.
    bool settled() const { return records_ > failures_; }

  private:
    const int width_;
    const int height_;
    platform::segmentation::MaskScaler scaler_;
    // `scaled_` always holds the mask of the last record; a frame is scaled into
    // `candidate_` first so that a failed scaling never leaves a half-written mask.
    std::vector<std::uint8_t> scaled_;
    std::vector<std::uint8_t> candidate_;
    std::int64_t failures_ = 0;
    std::int64_t records_ = 0;
};

}  // namespace person_segmentation

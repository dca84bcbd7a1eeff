#include "person-segmentation/mask_keeper.h"

#include <algorithm>

namespace person_segmentation {

namespace {

// The largest number of failed frames tolerated while no segmentation has succeeded.
constexpr std::int64_t kMostFailuresBeforeSuccess = 30;

}  // namespace

MaskKeeper::MaskKeeper(MaskSize size)
    : width_(static_cast<int>(size.width)),
      height_(static_cast<int>(size.height)),
      scaled_(static_cast<std::size_t>(size.width * size.height), 0),
      candidate_(scaled_.size(), 0) {}

std::optional<common::ToolFailure> MaskKeeper::next(const platform::segmentation::MaskView* mask) {
    if (mask && mask->data && scaler_.scale(*mask, candidate_.data(), width_, height_)) {
        scaled_.swap(candidate_);
    } else {
        failures_ += 1;
        if (records_ == 0)
            std::fill(scaled_.begin(), scaled_.end(), std::uint8_t{0});
        // Every frame that does not end the run makes a record, so records < failures
        // holds only while no segmentation has succeeded.
        if (failures_ > kMostFailuresBeforeSuccess && records_ < failures_)
            return common::ToolFailure{kStatusSegmentation, "SEGMENTATION failed repeatedly"};
    }
    records_ += 1;
    return std::nullopt;
}

}  // namespace person_segmentation

// The network's person probabilities as 8-bit mask samples.
#pragma once

#include <cstdint>
#include <span>

namespace engines::segmentation {

// Writes each probability limited to [0, 1], times 255 and rounded half up, into `mask`
// (as long as `probabilities`); false when any probability is NaN (written as 0), so
// that the caller can refuse the whole mask.
bool maskSamplesOf(std::span<const float> probabilities, std::span<std::uint8_t> mask);

}  // namespace engines::segmentation

#include "engines/segmentation/image/mask_samples.h"

#include <cstddef>

namespace engines::segmentation {

bool maskSamplesOf(std::span<const float> probabilities, std::span<std::uint8_t> mask) {
    // One plain loop that the compiler vectorises (NaN compares false, so it becomes 0).
    bool numbers = true;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const float p = probabilities[i];
        numbers &= p == p;
        const float limited = p > 0.0f ? (p < 1.0f ? p : 1.0f) : 0.0f;
        mask[i] = static_cast<std::uint8_t>(static_cast<int>(limited * 255.0f + 0.5f));
    }
    return numbers;
}

}  // namespace engines::segmentation

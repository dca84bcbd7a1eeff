// Normally distributed values for the speech engine's operator tests.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace speech_test {

inline std::vector<float> randomValues(std::size_t count, std::mt19937& random,
                                       float scale = 1.0f) {
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> values(count);
    for (float& value : values) {
        value = normal(random);
    }
    return values;
}

}  // namespace speech_test

#include "engines/speech/ops/attention.h"

#include <cmath>

namespace engines::speech {

void maskUnseenKeys(const AttentionShape& shape, float* scores) {
    if (shape.firstRowPosition < 0) {
        return;
    }
    for (int r = 0; r < shape.rows; ++r) {
        float* row = scores + static_cast<std::size_t>(r) * shape.keys;
        for (int key = shape.firstRowPosition + r + 1; key < shape.keys; ++key) {
            row[key] = kMaskedScore;
        }
    }
}

void attend(Kernels& kernels, const AttentionShape& shape, const float* q, const float* k,
            const float* v, float* out, std::vector<float>& scratch,
            const ScoreObserver& observer) {
    const int headSize = shape.state / shape.heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    scratch.resize(static_cast<std::size_t>(shape.rows) * shape.keys);
    float* scores = scratch.data();
    for (int h = 0; h < shape.heads; ++h) {
        const int column = h * headSize;
        kernels.multiplyTransposed(shape.rows, shape.keys, headSize, scale, q + column, shape.state,
                                   k + column, shape.state, scores, shape.keys);
        maskUnseenKeys(shape, scores);
        if (observer) {
            observer(h, scores, shape.rows, shape.keys);
        }
        kernels.softmaxRows(scores, shape.rows, shape.keys, shape.keys);
        kernels.multiply(shape.rows, headSize, shape.keys, scores, shape.keys, v + column,
                         shape.state, out + column, shape.state);
    }
}

}  // namespace engines::speech

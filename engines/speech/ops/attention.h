// Multi-head scaled dot-product attention over [positions × state] matrices.
#pragma once

#include <functional>
#include <vector>

#include "engines/speech/ops/kernels.h"

namespace engines::speech {

// Called with one head's scores before the softmax ([rows × keys], scaled).
using ScoreObserver = std::function<void(int head, const float* scores, int rows, int keys)>;

struct AttentionShape {
    int rows = 0;   // queries
    int keys = 0;   // keys and values
    int state = 0;  // columns of q, k, v and out
    int heads = 0;
    // Causal attention: query r sees keys 0 … firstRowPosition + r only. −1: every key.
    int firstRowPosition = -1;
};

// One head's scores[rows × keys] with every key a query may not see (shape.firstRowPosition
// on) set to kMaskedScore; nothing when the attention is not causal.
void maskUnseenKeys(const AttentionShape& shape, float* scores);

// out = concat over heads of softmax(q_h k_hᵀ / √(state / heads)) v_h. `scratch` is
// resized as needed; `observer` (may be empty) sees every head's scores.
void attend(Kernels& kernels, const AttentionShape& shape, const float* q, const float* k,
            const float* v, float* out, std::vector<float>& scratch,
            const ScoreObserver& observer = {});

}  // namespace engines::speech

// Attention over keys and values kept as 16-bit halves (IEEE half precision): the
// decoder's keys and values of the audio, which are read at every step, take half the
// memory of floats. Queries, scores and outputs stay 32-bit. Each loop has a vector form
// for processors with AVX2, FMA and F16C (chosen at run time) and a plain form for the
// others; both convert to the same halves, and their products differ only in rounding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engines/speech/ops/attention.h"
#include "engines/speech/ops/kernels.h"

namespace engines::speech {

// halves[i] = the half nearest values[i] (ties to even; beyond the largest half ±∞) for
// i < count.
void toHalves(const float* values, std::size_t count, std::uint16_t* halves);

// values[i] = the float of halves[i], for i < count.
void fromHalves(const std::uint16_t* halves, std::size_t count, float* values);

// scores[r·lds + j] = alpha · Σ_d q[r·ldq + d] · k[j·ldk + d], for r < rows, j < keys and
// d < depth.
void halfScores(int rows, int keys, int depth, float alpha, const float* q, int ldq,
                const std::uint16_t* k, int ldk, float* scores, int lds);

// out[r·ldo + c] = Σ_j p[r·ldp + j] · v[j·ldv + c], for r < rows, c < columns and
// j < keys.
void halfWeightedSum(int rows, int columns, int keys, const float* p, int ldp,
                     const std::uint16_t* v, int ldv, float* out, int ldo);

// From this many queries on, attendHalves() turns each head's keys and values into
// floats (2 × keys × head size: 0.8 MB for 1500 keys of 64) and multiplies them with the
// kernels' products, which share the work over their threads; fewer queries (a decoding
// step) read the halves in place.
inline constexpr int kExpandedQueries = 8;

// attend() (attention.h) with k and v as halves, `stride` halves from one of their rows to
// the next (at least shape.state; k and v may share rows): out = concat over heads of
// softmax(q_h k_hᵀ / √(state / heads)) v_h. `scratch` is resized as needed; `observer`
// (may be empty) sees every head's scores, after any mask and before the softmax.
void attendHalves(Kernels& kernels, const AttentionShape& shape, const float* q,
                  const std::uint16_t* k, const std::uint16_t* v, int stride, float* out,
                  std::vector<float>& scratch, const ScoreObserver& observer = {});

// The plain forms, for tests that hold the vector forms to them.
namespace plain {
void toHalves(const float* values, std::size_t count, std::uint16_t* halves);
void fromHalves(const std::uint16_t* halves, std::size_t count, float* values);
void halfScores(int rows, int keys, int depth, float alpha, const float* q, int ldq,
                const std::uint16_t* k, int ldk, float* scores, int lds);
void halfWeightedSum(int rows, int columns, int keys, const float* p, int ldp,
                     const std::uint16_t* v, int ldv, float* out, int ldo);
}  // namespace plain

}  // namespace engines::speech

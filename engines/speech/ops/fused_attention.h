// Attention of a stretch of queries of one head over its keys with the scores kept in the
// cache: a few queries' scores against every key, their softmax and the product with the
// values, before the next few queries, in 32-bit floats on AVX-512 registers. No score
// matrix of the whole stretch is ever written, and no matrix product library is called.
#pragma once

#include <vector>

namespace engines::speech {

struct AttentionShape;

// Whether HeadAttention runs `shape` on this processor: it needs AVX-512 (F, BW, DQ, VL)
// and heads of 16, 32, 48 or 64 columns.
bool headAttentionFits(const AttentionShape& shape);

// One thread's working memory: one head's keys laid out by column, and the scores of the
// queries in hand.
class HeadAttention {
  public:
    // Lays out the keys and values of head `head` of k and v [shape.keys × shape.state]
    // for attendRows.
    void takeKeys(const AttentionShape& shape, int head, const float* k, const float* v);

    // Rows [first, last) of the taken head's part of out[shape.rows × shape.state]:
    // softmax(q_h k_hᵀ / √(state / heads)) v_h, query r seeing the keys the shape's mask
    // leaves it (a query that sees none gets zeros).
    void attendRows(const AttentionShape& shape, int first, int last, const float* q, float* out);

    int head() const { return head_; }

  private:
    // Ends the process unless the buffers were laid out by takeKeys for `shape` and rows
    // [first, last) lie within it: what the uninstrumented loops rely on.
    void requireBuffersFit(const AttentionShape& shape, int first, int last) const;

    std::vector<float> keys_;    // by column in stretches of 64 keys, zeros past the last
    std::vector<float> values_;  // [keys × headSize]
    std::vector<float> scores_;  // [group rows × stride]
    std::vector<float> sums_;    // [group rows × headSize]: their values' sums
    int stride_ = 0;             // the keys rounded up to a whole stretch
    int head_ = -1;
};

}  // namespace engines::speech

// When each word was spoken, from where the decoder's alignment heads look in the audio
// while it reads the transcript: their attention, normalised and smoothed, is warped
// onto the audio frames by dynamic time warping, and each word starts where the path
// first reaches its first token.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engines/speech/timing/word_split.h"

namespace engines::speech {

struct TimedWord {
    std::string text;  // UTF-8, leading space included
    std::vector<int> tokens;
    double start = 0;  // seconds from the start of the passage
    double end = 0;
};

struct WarpingPath {
    std::vector<int> rows;     // increasing by 0 or 1 per step, from 0
    std::vector<int> columns;  // likewise
};

// The cheapest monotonic path through cost[rows × cols] from (0, 0) to the far corner,
// each step moving down, right or both.
WarpingPath warpingPath(std::span<const float> cost, int rows, int cols);

// Each row of x[rows × cols] through a median filter of odd `width`, mirrored at the
// ends; rows shorter than width / 2 + 1 are left as they are.
void medianFilterRows(std::vector<float>& x, int rows, int cols, int width);

// The alignment matrix: the heads' attention scores (each [tokenRows × keys], before
// the softmax) over the first `frames` keys, a softmax per row, normalised per key
// across the rows, median-filtered over time (width 7) and averaged over the heads;
// then the rows from `firstRow` up to, not including, the last row.
std::vector<float> alignmentMatrix(const std::vector<std::vector<float>>& headScores, int tokenRows,
                                   int keys, int frames, int firstRow);

// The words' times from the path through −matrix, whose row i is where text token i is
// read (one more row than text tokens, for the end of text). `words` are the text
// tokens grouped into words, in order.
std::vector<TimedWord> timeWords(std::span<const float> matrix, int rows, int cols,
                                 std::vector<WordTokens> words, double secondsPerColumn);

// Marks such as an opening quote are joined to the word after them, closing marks and
// full stops to the word before; words left empty are removed.
void mergePunctuation(std::vector<TimedWord>& words);

// Words that are sentence-ending marks, or follow one, are cut to twice the median word
// length (at most 1.4 s), as the warping tends to stretch them over pauses. Returns the
// median length used (at most 0.7 s; 0 without words).
double limitLongWordsAtSentenceEnds(std::vector<TimedWord>& words);

}  // namespace engines::speech

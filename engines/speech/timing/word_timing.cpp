#include "engines/speech/timing/word_timing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace engines::speech {

namespace {

constexpr std::string_view kPrependedMarks[] = {"\"", "'", "\u201C", "\u00BF", "(", "[", "{", "-"};
constexpr std::string_view kAppendedMarks[] = {"\"",     "'",      ".", "\u3002", ",",     "\uFF0C",
                                               "!",      "\uFF01", "?", "\uFF1F", ":",     "\uFF1A",
                                               "\u201D", ")",      "]", "}",      "\u3001"};
constexpr std::string_view kSentenceEnds[] = {".", "\u3002", "!", "\uFF01", "?", "\uFF1F"};

template <std::size_t N>
bool isOneOf(std::string_view text, const std::string_view (&marks)[N]) {
    return std::find(std::begin(marks), std::end(marks), text) != std::end(marks);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

WarpingPath warpingPath(std::span<const float> cost, int rows, int cols) {
    WarpingPath path;
    if (rows <= 0 || cols <= 0) {
        return path;
    }
    const std::size_t width = static_cast<std::size_t>(cols) + 1;
    std::vector<double> total((static_cast<std::size_t>(rows) + 1) * width,
                              std::numeric_limits<double>::infinity());
    std::vector<unsigned char> step(total.size(), 0);  // 0 diagonal, 1 down, 2 right
    total[0] = 0;
    for (int j = 1; j <= cols; ++j) {
        for (int i = 1; i <= rows; ++i) {
            const double diagonal = total[(i - 1) * width + (j - 1)];
            const double down = total[(i - 1) * width + j];
            const double right = total[i * width + (j - 1)];
            double best = right;
            unsigned char move = 2;
            if (diagonal < down && diagonal < right) {
                best = diagonal;
                move = 0;
            } else if (down < diagonal && down < right) {
                best = down;
                move = 1;
            }
            total[i * width + j] = cost[static_cast<std::size_t>(i - 1) * cols + (j - 1)] + best;
            step[i * width + j] = move;
        }
    }
    // Back from the far corner; along the edges the only way is along the edge.
    int i = rows;
    int j = cols;
    while (i > 0 || j > 0) {
        path.rows.push_back(i - 1);
        path.columns.push_back(j - 1);
        const unsigned char move = i == 0 ? 2 : j == 0 ? 1 : step[i * width + j];
        if (move == 0) {
            --i;
            --j;
        } else if (move == 1) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(path.rows.begin(), path.rows.end());
    std::reverse(path.columns.begin(), path.columns.end());
    return path;
}

void medianFilterRows(std::vector<float>& x, int rows, int cols, int width) {
    const int half = width / 2;
    if (cols <= half) {
        return;
    }
    std::vector<float> row(static_cast<std::size_t>(cols));
    std::vector<float> window(static_cast<std::size_t>(width));
    for (int r = 0; r < rows; ++r) {
        float* values = x.data() + static_cast<std::size_t>(r) * cols;
        std::copy(values, values + cols, row.begin());
        for (int c = 0; c < cols; ++c) {
            for (int k = -half; k <= half; ++k) {
                int at = c + k;
                if (at < 0) {
                    at = -at;
                } else if (at >= cols) {
                    at = 2 * (cols - 1) - at;
                }
                window[k + half] = row[static_cast<std::size_t>(at)];
            }
            std::nth_element(window.begin(), window.begin() + half, window.end());
            values[c] = window[half];
        }
    }
}

std::vector<float> alignmentMatrix(const std::vector<std::vector<float>>& headScores, int tokenRows,
                                   int keys, int frames, int firstRow) {
    const int cols = std::clamp(frames, 0, keys);
    const int outRows = std::max(0, tokenRows - 1 - firstRow);
    std::vector<float> matrix(static_cast<std::size_t>(outRows) * cols, 0.0f);
    if (cols == 0 || outRows == 0 || headScores.empty()) {
        return matrix;
    }
    std::vector<float> weights(static_cast<std::size_t>(tokenRows) * cols);
    for (const std::vector<float>& scores : headScores) {
        for (int r = 0; r < tokenRows; ++r) {
            const float* in = scores.data() + static_cast<std::size_t>(r) * keys;
            float* out = weights.data() + static_cast<std::size_t>(r) * cols;
            const float top = *std::max_element(in, in + cols);
            double sum = 0;
            for (int c = 0; c < cols; ++c) {
                out[c] = std::exp(in[c] - top);
                sum += out[c];
            }
            for (int c = 0; c < cols; ++c) {
                out[c] = static_cast<float>(out[c] / sum);
            }
        }
        for (int c = 0; c < cols; ++c) {
            double mean = 0;
            for (int r = 0; r < tokenRows; ++r) {
                mean += weights[static_cast<std::size_t>(r) * cols + c];
            }
            mean /= tokenRows;
            double variance = 0;
            for (int r = 0; r < tokenRows; ++r) {
                const double d = weights[static_cast<std::size_t>(r) * cols + c] - mean;
                variance += d * d;
            }
            const double deviation = std::sqrt(variance / tokenRows);
            for (int r = 0; r < tokenRows; ++r) {
                float& w = weights[static_cast<std::size_t>(r) * cols + c];
                w = deviation > 0 ? static_cast<float>((w - mean) / deviation) : 0.0f;
            }
        }
        medianFilterRows(weights, tokenRows, cols, 7);
        for (int r = 0; r < outRows; ++r) {
            const float* in = weights.data() + static_cast<std::size_t>(r + firstRow) * cols;
            float* out = matrix.data() + static_cast<std::size_t>(r) * cols;
            for (int c = 0; c < cols; ++c) {
                out[c] += in[c] / static_cast<float>(headScores.size());
            }
        }
    }
    return matrix;
}

std::vector<TimedWord> timeWords(std::span<const float> matrix, int rows, int cols,
                                 std::vector<WordTokens> words, double secondsPerColumn) {
    std::vector<TimedWord> timed;
    if (rows <= 0 || cols <= 0 || words.empty()) {
        return timed;
    }
    std::vector<float> cost(matrix.begin(), matrix.end());
    for (float& value : cost) {
        value = -value;
    }
    const WarpingPath path = warpingPath(cost, rows, cols);
    // The time at which the path first enters each row.
    std::vector<double> rowStarts;
    for (std::size_t k = 0; k < path.rows.size(); ++k) {
        if (k == 0 || path.rows[k] != path.rows[k - 1]) {
            rowStarts.push_back(path.columns[k] * secondsPerColumn);
        }
    }
    std::size_t boundary = 0;
    for (WordTokens& word : words) {
        const std::size_t next = boundary + word.tokens.size();
        if (next >= rowStarts.size()) {
            break;  // cannot happen with one row per token and one for the end
        }
        timed.push_back(
            {std::move(word.text), std::move(word.tokens), rowStarts[boundary], rowStarts[next]});
        boundary = next;
    }
    return timed;
}

void mergePunctuation(std::vector<TimedWord>& words) {
    if (words.size() >= 2) {
        // Opening marks, from the end backwards, join the word that follows them.
        std::size_t following = words.size() - 1;
        for (std::size_t i = words.size() - 1; i-- > 0;) {
            TimedWord& previous = words[i];
            TimedWord& next = words[following];
            if (!previous.text.empty() && previous.text.front() == ' ' &&
                isOneOf(trimmed(previous.text), kPrependedMarks)) {
                next.text = previous.text + next.text;
                next.tokens.insert(next.tokens.begin(), previous.tokens.begin(),
                                   previous.tokens.end());
                previous.text.clear();
                previous.tokens.clear();
            } else {
                following = i;
            }
        }
        // Closing marks, from the start onwards, join the word before them.
        std::size_t before = 0;
        for (std::size_t j = 1; j < words.size(); ++j) {
            TimedWord& previous = words[before];
            TimedWord& next = words[j];
            if ((previous.text.empty() || previous.text.back() != ' ') &&
                isOneOf(next.text, kAppendedMarks)) {
                previous.text += next.text;
                previous.tokens.insert(previous.tokens.end(), next.tokens.begin(),
                                       next.tokens.end());
                next.text.clear();
                next.tokens.clear();
            } else {
                before = j;
            }
        }
    }
    std::erase_if(words, [](const TimedWord& word) { return word.text.empty(); });
}

double limitLongWordsAtSentenceEnds(std::vector<TimedWord>& words) {
    std::vector<double> durations;
    for (const TimedWord& word : words) {
        if (word.end - word.start != 0) {
            durations.push_back(word.end - word.start);
        }
    }
    if (durations.empty()) {
        return 0;
    }
    std::sort(durations.begin(), durations.end());
    const std::size_t n = durations.size();
    const double median =
        n % 2 == 1 ? durations[n / 2] : (durations[n / 2 - 1] + durations[n / 2]) / 2;
    const double typical = std::min(0.7, median);
    const double longest = typical * 2;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].end - words[i].start > longest) {
            if (isOneOf(words[i].text, kSentenceEnds)) {
                words[i].end = words[i].start + longest;
            } else if (isOneOf(words[i - 1].text, kSentenceEnds)) {
                words[i].start = words[i].end - longest;
            }
        }
    }
    return typical;
}

}  // namespace engines::speech

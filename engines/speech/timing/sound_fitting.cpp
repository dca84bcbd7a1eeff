#include "engines/speech/timing/sound_fitting.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engines/speech/audio/log_mel.h"

namespace engines::speech {

float quietLevel(const std::vector<float>& framePeaks, double silenceLevel, double quietRatio) {
    std::vector<float> sounding;
    for (const float peak : framePeaks) {
        if (peak >= silenceLevel) {
            sounding.push_back(peak);
        }
    }
    if (sounding.empty()) {
        return static_cast<float>(silenceLevel);
    }
    const auto loud = sounding.begin() + static_cast<std::ptrdiff_t>(sounding.size() * 95 / 100);
    std::nth_element(sounding.begin(), loud, sounding.end());
    return std::max(static_cast<float>(silenceLevel), static_cast<float>(*loud * quietRatio));
}

void fitWordsToSound(std::vector<TranscribedWord>& words, const std::vector<float>& framePeaks,
                     float quiet) {
    const auto frames = static_cast<std::ptrdiff_t>(framePeaks.size());
    const auto frameAt = [&](double seconds) {
        return std::clamp<std::ptrdiff_t>(std::lround(seconds / kSecondsPerFrame), 0, frames);
    };
    const auto isQuiet = [&](std::ptrdiff_t f) {
        return framePeaks[static_cast<std::size_t>(f)] < quiet;
    };
    // Between two words, a pause (a quiet stretch of at least 60 ms) within 0.2 s of the
    // boundary is where the one ends and the other begins.
    constexpr std::ptrdiff_t kPause = 6;
    constexpr std::ptrdiff_t kReach = 20;
    for (std::size_t i = 1; i < words.size(); ++i) {
        TranscribedWord& before = words[i - 1];
        TranscribedWord& after = words[i];
        const std::ptrdiff_t boundary = frameAt(after.start);
        const std::ptrdiff_t from = std::max(frameAt(before.start), boundary - kReach);
        const std::ptrdiff_t to = std::min(frameAt(after.end), boundary + kReach);
        std::ptrdiff_t best = -1;
        std::ptrdiff_t bestEnd = -1;
        std::ptrdiff_t bestDistance = 0;
        for (std::ptrdiff_t f = from; f < to;) {
            if (!isQuiet(f)) {
                ++f;
                continue;
            }
            std::ptrdiff_t end = f;
            while (end < frames && isQuiet(end)) {
                ++end;
            }
            const std::ptrdiff_t distance =
                boundary < f ? f - boundary : std::max<std::ptrdiff_t>(0, boundary - end);
            if (end - f >= kPause && (best < 0 || distance < bestDistance)) {
                best = f;
                bestEnd = end;
                bestDistance = distance;
            }
            f = end;
        }
        if (best >= 0 && best > frameAt(before.start) && bestEnd < frameAt(after.end)) {
            before.end = best * kSecondsPerFrame;
            after.start = bestEnd * kSecondsPerFrame;
        }
    }
    // Each word's own quiet frames at its ends belong to the pauses around it.
    for (TranscribedWord& word : words) {
        std::ptrdiff_t first = frameAt(word.start);
        std::ptrdiff_t last = frameAt(word.end);  // one past the word's frames
        while (first < last && isQuiet(first)) {
            ++first;
        }
        if (first < last) {
            while (isQuiet(last - 1)) {
                --last;
            }
            word.start = first * kSecondsPerFrame;
            word.end = last * kSecondsPerFrame;
        }
    }
    keepWordsApart(words);
}

void keepWordsApart(std::vector<TranscribedWord>& words) {
    double previousEnd = -kSecondsPerFrame;
    for (TranscribedWord& word : words) {
        word.start = std::max(word.start, previousEnd);
        word.end = std::max(word.end, word.start + kSecondsPerFrame);
        previousEnd = word.end;
    }
}

}  // namespace engines::speech

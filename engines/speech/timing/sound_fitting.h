// The words' times fitted to the sound itself: the attention that times them tends to put
// a boundary in or beside a pause rather than at it, and the chunk's loudness per frame
// says where the pauses are.
#pragma once

#include <string>
#include <vector>

namespace engines::speech {

// The words of a chunk, with times in seconds from its start.
struct TranscribedWord {
    std::string text;  // valid UTF-8, leading space included
    double start = 0;
    double end = 0;
};

// Fits the words' boundaries to the sound: where a pause (60 ms or more of quiet frames)
// lies within 0.2 s of the boundary between two words, the first ends where it begins and
// the second starts where it ends; then each word's start moves forward past the quiet
// frames it begins with and its end back over those it ends with, as long as the word
// keeps a loud frame; finally the words are kept apart (see keepWordsApart). `framePeaks`
// are the chunk's, `quiet` the level below which a frame is quiet.
void fitWordsToSound(std::vector<TranscribedWord>& words, const std::vector<float>& framePeaks,
                     float quiet);

// Makes every word last at least one frame (10 ms) and start no earlier than the word
// before it ends, moving starts (and ends with them) later where they collide.
void keepWordsApart(std::vector<TranscribedWord>& words);

// The level below which a frame of the chunk counts as quiet: its loud level (the 95th
// percentile of the peaks of frames above silence) times `quietRatio`, at least
// `silenceLevel`.
float quietLevel(const std::vector<float>& framePeaks, double silenceLevel, double quietRatio);

}  // namespace engines::speech

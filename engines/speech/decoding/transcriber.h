// A whole chunk through the network, 30 s passage by passage: each passage is decoded
// with falling back to higher temperatures when its text is improbable or repeats
// itself, skipped when the model finds no speech in it, cut into stretches at its time
// tokens, and its words timed. The next passage starts where the last complete stretch
// ended, so speech cut by a passage's end is heard whole in the next.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engines/speech/audio/log_mel.h"
#include "engines/speech/decoding/passage_decoding.h"
#include "engines/speech/model/model_config.h"
#include "engines/speech/model/tokenizer.h"
#include "engines/speech/timing/word_timing.h"

namespace engines::speech {

// The network, one passage at a time.
class PassageModel {
  public:
    virtual ~PassageModel() = default;
    // Mel frames the encoder takes at once (3000 for 30 s).
    virtual int passageFrames() const = 0;
    // Encodes `mel` ([melBins × passageFrames()]) for the calls that follow.
    virtual void encode(const std::vector<float>& mel) = 0;
    // The decoder over the encoded passage.
    virtual LogitsSource& logits() = 0;
    // The alignment heads' cross-attention scores (before the softmax) while the decoder
    // reads `tokens`: one [tokens × keys] matrix per head.
    virtual std::vector<std::vector<float>> alignmentScores(std::span<const int> tokens) = 0;
    // Encoder positions of a passage (keys of the cross-attention).
    virtual int audioPositions() const = 0;
};

// What became of one passage, for those who watch the transcription.
struct PassageReport {
    double start = 0;  // seconds from the start of the chunk
    int frames = 0;
    DecodedPassage decoded;
    bool skipped = false;  // no speech in it
};

struct TranscriberSettings {
    std::string language;  // a model language code, e.g. "en"
    std::vector<double> temperatures{0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
    double compressionRatioThreshold = 2.4;
    double logProbabilityThreshold = -1.0;
    double noSpeechThreshold = 0.6;
    // A passage whose samples never reach this level (−60 dBFS) is silence: the model is
    // not asked, as it tends to answer digital silence with a word or two.
    double silenceLevel = 0.001;
    // Word boundaries are moved off quiet frames (peaks below the chunk's loud level over
    // this ratio, −32 dB): the attention puts a word's start in the pause before it.
    double quietRatio = 1.0 / 40;
    std::function<void(const PassageReport&)> onPassage;  // may be empty
};

// The words of a chunk, with times in seconds from its start.
struct TranscribedWord {
    std::string text;  // valid UTF-8, leading space included
    double start = 0;
    double end = 0;
};

// What the transcriber reads of a chunk.
struct ChunkFeatures {
    // The log-mel frames of the chunk followed by 30 s of silence, [melBins × frames].
    std::vector<float> mel;
    int melBins = 0;
    int contentFrames = 0;          // the chunk's own frames
    std::vector<float> framePeaks;  // per frame of the chunk: its largest |sample|
};

// The features of 16 kHz samples, as the model reads them.
ChunkFeatures chunkFeatures(std::span<const std::int16_t> samples, LogMelSpectrogram& spectrogram);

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

// Transcribes a chunk. Stops early, with what it has, once `cancelled` is set.
std::vector<TranscribedWord> transcribe(PassageModel& model, const ModelConfig& config,
                                        const Tokenizer& tokenizer,
                                        const TranscriberSettings& settings,
                                        const ChunkFeatures& chunk,
                                        const std::atomic<bool>& cancelled);

}  // namespace engines::speech

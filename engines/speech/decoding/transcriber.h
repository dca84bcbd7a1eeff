// A whole chunk through the network, 30 s passage by passage: each passage is decoded
// with falling back to higher temperatures when its text is improbable or repeats
// itself, skipped when the model finds no speech in it, cut into stretches at its time
// tokens, and its words timed. The next passage starts where the last complete stretch
// ended, so speech cut by a passage's end is heard whole in the next.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engines/speech/audio/log_mel.h"
#include "engines/speech/decoding/passage_decoding.h"
#include "engines/speech/model/model_config.h"
#include "engines/speech/model/tokenizer.h"
#include "engines/speech/timing/sound_fitting.h"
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
    // Each attempt at a temperature above 0 keeps the likeliest of this many samples.
    int samplesPerTemperature = 5;
    // A passage whose samples never reach this level (−60 dBFS) is silence: the model is
    // not asked, as it tends to answer digital silence with a word or two.
    double silenceLevel = 0.001;
    // Word boundaries are moved off quiet frames (peaks below the chunk's loud level over
    // this ratio, −32 dB): the attention puts a word's start in the pause before it.
    double quietRatio = 1.0 / 40;
    std::function<void(const PassageReport&)> onPassage;  // may be empty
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

// Decodes one passage at the first of the settings' temperatures whose text neither
// repeats itself (compression ratio above the threshold) nor is improbable (average log
// probability below the threshold), or is silence; at a temperature above 0 an attempt is
// the likeliest of `samplesPerTemperature` samples. When no attempt passes, the likeliest
// one that does not repeat itself (else the likeliest) is kept.
DecodedPassage decodeWithFallback(LogitsSource& logits, const ModelConfig& config,
                                  const Tokenizer& tokenizer, const TranscriberSettings& settings,
                                  std::span<const int> prompt, std::mt19937& random);

// Transcribes a chunk. Stops early, with what it has, once `cancelled` is set.
std::vector<TranscribedWord> transcribe(PassageModel& model, const ModelConfig& config,
                                        const Tokenizer& tokenizer,
                                        const TranscriberSettings& settings,
                                        const ChunkFeatures& chunk,
                                        const std::atomic<bool>& cancelled);

}  // namespace engines::speech

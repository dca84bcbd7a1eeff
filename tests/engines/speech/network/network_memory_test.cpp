// The memory the network takes beside its weights, measured as the process's peak resident
// set with a real model: the encoder's working buffers and the decoder's keys and values
// of the audio are never held at the same time, and the decoder's cache of the text takes
// memory only for the positions fed.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "engines/speech/model/whisper_model.h"
#include "engines/speech/network/network_passage_model.h"
#include "engines/speech/ops/blas_kernels.h"
#include "platform/speech/ffmpeg_audio.h"
#include "tests/engines/speech/model_files.h"
#include "tests/support/process.h"

namespace {

using namespace engines::speech;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), or nullopt.
std::optional<std::int64_t> statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoll(line.substr(field.size() + 1)) * 1024;
        }
    }
    return std::nullopt;
}

// Sets the peak resident set back to the present one.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// The mel frames of a recording as one passage, [melBins × passageFrames].
std::vector<float> passageOf(const WhisperModel& model, int passageFrames, const char* fixture) {
    const auto samples = platform::speech::readSpeechSamples(test_support::fixturePath(fixture));
    if (!samples) {
        return {};
    }
    LogMelSpectrogram spectrogram(model.melFilters);
    const ChunkFeatures chunk = chunkFeatures(*samples, spectrogram);
    const int bands = chunk.melBins;
    std::vector<float> passage(static_cast<std::size_t>(bands) * passageFrames, 0.0f);
    const std::size_t total = chunk.mel.size() / bands;
    for (int band = 0; band < bands; ++band) {
        std::copy_n(chunk.mel.begin() + static_cast<std::ptrdiff_t>(band * total),
                    std::min(chunk.contentFrames, passageFrames),
                    passage.begin() + static_cast<std::ptrdiff_t>(band) * passageFrames);
    }
    return passage;
}

// Two passages of whisper-base (8-bit weights), each encoded, decoded for a few tokens and
// aligned, as the transcriber does. The audio's keys and values (6 layers × 2 × 1500 × 512
// halves, 18.4 MB) beside the encoder's output (3.1 MB) are the largest need; the
// encoder's buffers (15.4 MB) are used before them in the same memory, and the text's
// cache (11 MB if all of it were touched) takes a few pages. Held together, with the keys
// and values as floats, they take about 100 MB; the network takes about 28 MB, and the
// bound is what the keys and values would take as floats.
TEST(NetworkMemory, EncoderBuffersAndTheAudioKeysAreNeverHeldTogether) {
    SPEECH_MODEL_OR_SKIP(folder, "openai/whisper-base");
    const auto model = readWhisperModel(*folder, WeightPrecision::eightBit);
    ASSERT_TRUE(model);
    const ModelDimensions& d = model->config.dimensions;
    BlasKernels kernels(2);
    const int frames = 2 * d.audioContext;
    const std::vector<float> first = passageOf(*model, frames, "speech/librivox-0880.wav");
    const std::vector<float> second = passageOf(*model, frames, "speech/librivox-0870.wav");
    ASSERT_FALSE(first.empty() || second.empty());
    const int prompt[] = {model->config.special.startOfTranscript, model->config.languages.at("en"),
                          model->config.special.transcribe};

    ASSERT_TRUE(resetPeak());
    const std::optional<std::int64_t> before = statusBytes("VmRSS");
    ASSERT_TRUE(before);
    NetworkPassageModel network(model->weights, model->config, kernels);
    for (const std::vector<float>* passage : {&first, &second}) {
        network.encode(*passage);
        LogitsSource& logits = network.logits();
        std::vector<float> row = logits.start(prompt);
        std::vector<int> tokens(std::begin(prompt), std::end(prompt));
        for (int step = 0; step < 8; ++step) {
            const auto best = std::max_element(row.end() - d.vocabularySize, row.end());
            tokens.push_back(static_cast<int>(best - (row.end() - d.vocabularySize)));
            row = logits.next(tokens.back());
        }
        EXPECT_EQ(network.alignmentScores(tokens).size(), model->config.alignmentHeads.size());
    }
    const std::optional<std::int64_t> peak = statusBytes("VmHWM");
    ASSERT_TRUE(peak);
    const double audioKeys = 2.0 * d.textLayers * d.audioContext * d.textState * sizeof(float);
    const double growth = static_cast<double>(*peak - *before);
    std::cout << "peak beside the weights: " << growth / 1e6 << " MB (audio keys and values "
              << audioKeys / 2e6 << " MB as halves)\n";
    EXPECT_LT(growth, audioKeys);
}

}  // namespace

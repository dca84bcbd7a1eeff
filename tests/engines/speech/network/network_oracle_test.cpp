// The optimised operators against the plain reference ones: element by element on small
// matrices, and through the whole network on a real recording.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>
#include <span>
#include <stdexcept>

#include "engines/speech/decoding/transcriber.h"
#include "engines/speech/model/whisper_model.h"
#include "engines/speech/network/audio_encoder.h"
#include "engines/speech/network/text_decoder.h"
#include "engines/speech/ops/blas_kernels.h"
#include "engines/speech/ops/reference_kernels.h"
#include "platform/speech/ffmpeg_audio.h"
#include "tests/engines/speech/model_files.h"
#include "tests/engines/speech/random_values.h"
#include "tests/support/process.h"

namespace {

using namespace engines::speech;

using speech_test::randomValues;

float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
    float largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        largest = std::max(largest, std::abs(a[i] - b[i]));
    }
    return largest;
}

// Each operator, on shapes that take each of the optimised paths (one row, many rows,
// enough elements to be shared over threads, masked scores).
TEST(Kernels, OptimisedOperatorsAgreeWithTheReference) {
    std::mt19937 random(7);
    BlasKernels fast(2);
    ReferenceKernels plain;
    for (const int rows : {1, 3, 200}) {
        const int in = 96, out = 80;
        const auto x = randomValues(static_cast<std::size_t>(rows) * in, random);
        const auto w = randomValues(static_cast<std::size_t>(out) * in, random, 0.1f);
        const auto bias = randomValues(out, random);
        std::vector<float> a(static_cast<std::size_t>(rows) * out), b(a.size());
        fast.linear(x.data(), rows, in, w.data(), bias.data(), out, a.data());
        plain.linear(x.data(), rows, in, w.data(), bias.data(), out, b.data());
        EXPECT_LT(largestDifference(a, b), 1e-4) << "linear " << rows;
        fast.linear(x.data(), rows, in, w.data(), nullptr, out, a.data());
        plain.linear(x.data(), rows, in, w.data(), nullptr, out, b.data());
        EXPECT_LT(largestDifference(a, b), 1e-4) << "linear without bias " << rows;

        // One head of width 16 inside rows of 48, as attention uses them.
        const int keys = 70, ld = 48, head = 16;
        const auto q = randomValues(static_cast<std::size_t>(rows) * ld, random);
        const auto k = randomValues(static_cast<std::size_t>(keys) * ld, random);
        std::vector<float> s(static_cast<std::size_t>(rows) * keys), t(s.size());
        fast.multiplyTransposed(rows, keys, head, 0.25f, q.data() + 16, ld, k.data() + 16, ld,
                                s.data(), keys);
        plain.multiplyTransposed(rows, keys, head, 0.25f, q.data() + 16, ld, k.data() + 16, ld,
                                 t.data(), keys);
        EXPECT_LT(largestDifference(s, t), 1e-4) << "scores " << rows;
        s[0] = t[0] = kMaskedScore;
        fast.softmaxRows(s.data(), rows, keys, keys);
        plain.softmaxRows(t.data(), rows, keys, keys);
        EXPECT_LT(largestDifference(s, t), 1e-6) << "softmax " << rows;
        EXPECT_EQ(s[0], 0.0f);
        std::vector<float> o(static_cast<std::size_t>(rows) * ld, 0.0f), p(o.size(), 0.0f);
        fast.multiply(rows, head, keys, s.data(), keys, k.data() + 16, ld, o.data() + 16, ld);
        plain.multiply(rows, head, keys, t.data(), keys, k.data() + 16, ld, p.data() + 16, ld);
        EXPECT_LT(largestDifference(o, p), 1e-5) << "weighted values " << rows;

        const auto gamma = randomValues(in, random), beta = randomValues(in, random);
        std::vector<float> n(x.size()), m(x.size());
        fast.layerNorm(x.data(), rows, in, gamma.data(), beta.data(), n.data());
        plain.layerNorm(x.data(), rows, in, gamma.data(), beta.data(), m.data());
        EXPECT_LT(largestDifference(n, m), 1e-4) << "layer norm " << rows;
        std::vector<float> g = x, h = x;
        fast.gelu(g.data(), g.size());
        plain.gelu(h.data(), h.size());
        EXPECT_LT(largestDifference(g, h), 1e-5) << "gelu " << rows;
    }
    std::vector<float> masked(5, kMaskedScore), maskedToo = masked;
    fast.softmaxRows(masked.data(), 1, 5, 5);
    plain.softmaxRows(maskedToo.data(), 1, 5, 5);
    EXPECT_EQ(masked, std::vector<float>(5, 0.0f));
    EXPECT_EQ(maskedToo, std::vector<float>(5, 0.0f));
}

// The encoder's output and the decoder's first logits for a real recording, computed with
// both sets of operators: they agree within 5e-3 on the encoder (whose values reach about
// 20: a few parts in 10⁴) and 2e-2 on logits, far below the gaps between the likeliest
// tokens.
TEST(Kernels, WholeNetworkAgreesWithTheReferenceOnARecording) {
    SPEECH_MODEL_OR_SKIP(folder, "openai/whisper-tiny");
    const auto model = readWhisperModel(*folder);
    ASSERT_TRUE(model);
    const auto samples =
        platform::speech::readSpeechSamples(test_support::fixturePath("speech/librivox-0880.wav"));
    ASSERT_TRUE(samples);
    LogMelSpectrogram spectrogram(model->melFilters);
    const ChunkFeatures chunk = chunkFeatures(*samples, spectrogram);
    std::vector<float> passage(80 * 3000, 0.0f);
    const std::size_t total = chunk.mel.size() / 80;
    for (int band = 0; band < 80; ++band) {
        std::copy_n(chunk.mel.begin() + band * total, chunk.contentFrames,
                    passage.begin() + band * 3000);
    }
    const int prompt[] = {model->config.special.startOfTranscript, model->config.languages.at("en"),
                          model->config.special.transcribe};
    const int next[] = {50364};  // <|0.00|>

    BlasKernels fast(2);
    ReferenceKernels plain;
    AudioEncoder fastEncoder(model->weights, model->config.dimensions, fast);
    AudioEncoder plainEncoder(model->weights, model->config.dimensions, plain);
    const std::vector<float> fastAudio = fastEncoder.encode(passage.data());
    const std::vector<float> plainAudio = plainEncoder.encode(passage.data());
    EXPECT_LT(largestDifference(fastAudio, plainAudio), 5e-3);

    TextDecoder fastDecoder(model->weights, model->config.dimensions, fast);
    TextDecoder plainDecoder(model->weights, model->config.dimensions, plain);
    fastDecoder.setAudio(fastAudio);
    plainDecoder.setAudio(fastAudio);
    EXPECT_LT(largestDifference(fastDecoder.feed(prompt, true), plainDecoder.feed(prompt, true)),
              2e-2);
    const std::vector<float> fastLogits = fastDecoder.feed(next, false);
    const std::vector<float> plainLogits = plainDecoder.feed(next, false);
    EXPECT_LT(largestDifference(fastLogits, plainLogits), 2e-2);
    // And the network says what was said: " He" after the first time token.
    EXPECT_EQ(std::max_element(fastLogits.begin(), fastLogits.begin() + 50257) - fastLogits.begin(),
              634);
}

// The mel frames of the first passage of a recording, [80 × 3000].
std::vector<float> firstPassage(const WhisperModel& model, const char* fixture) {
    const auto samples = platform::speech::readSpeechSamples(test_support::fixturePath(fixture));
    EXPECT_TRUE(samples);
    if (!samples) {
        return {};
    }
    LogMelSpectrogram spectrogram(model.melFilters);
    const ChunkFeatures chunk = chunkFeatures(*samples, spectrogram);
    std::vector<float> passage(80 * 3000, 0.0f);
    const std::size_t total = chunk.mel.size() / 80;
    for (int band = 0; band < 80; ++band) {
        std::copy_n(chunk.mel.begin() + band * total, chunk.contentFrames,
                    passage.begin() + band * 3000);
    }
    return passage;
}

// The network with its matrices in 8 bits on the optimised operators against the 32-bit
// weights on the reference operators. Quantisation moves each weight by up to half a
// step (1/254 of its block's largest magnitude), far more than rounding does: on this
// recording the encoder's output (root mean square 1.3, values up to 18) is 2.7 % off in
// root mean square and at most 2.9 off in one value (bounds: 5 % and 4.5); the decoder's
// logits at most 0.39 off whether it reads the reference's audio or its own (bound 0.6),
// well inside the gaps between the likeliest tokens; and the likeliest token is the same.
TEST(Kernels, EightBitNetworkStaysNearThe32BitReferenceOnARecording) {
    SPEECH_MODEL_OR_SKIP(folder, "openai/whisper-tiny");
    const auto full = readWhisperModel(*folder, WeightPrecision::asStored);
    const auto reduced = readWhisperModel(*folder, WeightPrecision::eightBit);
    ASSERT_TRUE(full && reduced);
    EXPECT_EQ(reduced->weights.encoderLayers[0].feedForward.up.matrix.format, WeightFormat::q8);
    EXPECT_EQ(reduced->weights.tokenEmbedding.matrix.format, WeightFormat::q8);
    EXPECT_EQ(full->weights.tokenEmbedding.matrix.format, WeightFormat::f32);
    const std::vector<float> passage = firstPassage(*full, "speech/librivox-0880.wav");
    ASSERT_FALSE(passage.empty());
    const int prompt[] = {full->config.special.startOfTranscript, full->config.languages.at("en"),
                          full->config.special.transcribe};
    const int next[] = {50364};  // <|0.00|>

    BlasKernels fast(2);
    ReferenceKernels plain;
    AudioEncoder reducedEncoder(reduced->weights, reduced->config.dimensions, fast);
    AudioEncoder fullEncoder(full->weights, full->config.dimensions, plain);
    const std::vector<float> reducedAudio = reducedEncoder.encode(passage.data());
    const std::vector<float> fullAudio = fullEncoder.encode(passage.data());
    // The encoder's error, relative to its output's own size (root mean squares).
    double squaredError = 0, squaredValue = 0;
    for (std::size_t i = 0; i < fullAudio.size(); ++i) {
        const double error = reducedAudio[i] - fullAudio[i];
        squaredError += error * error;
        squaredValue += static_cast<double>(fullAudio[i]) * fullAudio[i];
    }
    const double relativeError = std::sqrt(squaredError / squaredValue);
    const float encoderDifference = largestDifference(reducedAudio, fullAudio);
    EXPECT_LT(relativeError, 0.05);
    EXPECT_LT(encoderDifference, 4.5f);

    TextDecoder fullDecoder(full->weights, full->config.dimensions, plain);
    fullDecoder.setAudio(fullAudio);
    const std::vector<float> fullStart = fullDecoder.feed(prompt, true);
    const std::vector<float> fullLogits = fullDecoder.feed(next, false);
    for (const bool sameAudio : {true, false}) {
        TextDecoder reducedDecoder(reduced->weights, reduced->config.dimensions, fast);
        reducedDecoder.setAudio(sameAudio ? fullAudio : reducedAudio);
        const float bound = 0.6f;
        const std::vector<float> reducedStart = reducedDecoder.feed(prompt, true);
        const std::vector<float> reducedLogits = reducedDecoder.feed(next, false);
        const float startDifference = largestDifference(reducedStart, fullStart);
        const float logitsDifference = largestDifference(reducedLogits, fullLogits);
        EXPECT_LT(startDifference, bound) << sameAudio;
        EXPECT_LT(logitsDifference, bound) << sameAudio;
        // " He" after the first time token.
        EXPECT_EQ(std::max_element(reducedLogits.begin(), reducedLogits.begin() + 50257) -
                      reducedLogits.begin(),
                  634);
        std::cout << "8-bit against 32-bit: encoder " << encoderDifference << " (relative "
                  << relativeError << "), prompt " << startDifference << ", logits "
                  << logitsDifference << (sameAudio ? " (same audio)" : " (end to end)") << "\n";
    }
}

// The decoder's keys and values take the place of the encoded rows they come from when
// the encoder's output lies in the last layer's part of their storage (as the passage
// model shares one buffer): the logits are those of a decoder with storage of its own, bit
// for bit, wherever in that part the output starts; an output that starts before it, in
// the place of keys and values not yet computed, is refused.
TEST(Kernels, DecoderComputesItsKeysAndValuesOverTheEncodedRows) {
    SPEECH_MODEL_OR_SKIP(folder, "openai/whisper-tiny");
    const auto model = readWhisperModel(*folder, WeightPrecision::eightBit);
    ASSERT_TRUE(model);
    const ModelDimensions& d = model->config.dimensions;
    const std::vector<float> passage = firstPassage(*model, "speech/librivox-0880.wav");
    ASSERT_FALSE(passage.empty());
    BlasKernels kernels(2);
    const std::vector<float> encoded =
        AudioEncoder(model->weights, d, kernels).encode(passage.data());
    const int prompt[] = {model->config.special.startOfTranscript, model->config.languages.at("en"),
                          model->config.special.transcribe, 50364};

    TextDecoder apart(model->weights, d, kernels);
    apart.setAudio(encoded);
    const std::vector<float> expected = apart.feed(prompt, true);

    TextDecoder shared(model->weights, d, kernels);
    const std::size_t halves = shared.audioHalves();
    const std::size_t lastLayer = halves - halves / d.textLayers;  // in halves
    // Floats from the storage's start at which the encoded rows start: the last layer's
    // part, a little into it, and (with storage of more than the keys and values) beyond.
    for (const std::size_t offset : {lastLayer / 2, lastLayer / 2 + 3, halves / 2 + 5}) {
        std::vector<float> storage(offset + encoded.size());
        std::copy(encoded.begin(), encoded.end(), storage.begin() + offset);
        const std::span<std::uint16_t> keys(reinterpret_cast<std::uint16_t*>(storage.data()),
                                            2 * storage.size());
        shared.setAudio({storage.data() + offset, encoded.size()}, keys);
        EXPECT_EQ(shared.feed(prompt, true), expected) << offset;
    }
    std::vector<float> storage(halves / 2 + encoded.size());
    const std::span<std::uint16_t> keys(reinterpret_cast<std::uint16_t*>(storage.data()),
                                        2 * storage.size());
    EXPECT_THROW(shared.setAudio({storage.data() + lastLayer / 2 - 1, encoded.size()}, keys),
                 std::logic_error);
}

}  // namespace

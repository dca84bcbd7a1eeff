// The optimised operators against the plain reference ones: element by element on small
// matrices, and through the whole network on a real recording.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engines/speech/decoding/transcriber.h"
#include "engines/speech/model/whisper_model.h"
#include "engines/speech/network/audio_encoder.h"
#include "engines/speech/network/text_decoder.h"
#include "engines/speech/ops/blas_kernels.h"
#include "engines/speech/ops/reference_kernels.h"
#include "platform/speech/ffmpeg_audio.h"
#include "tests/engines/speech/model_files.h"
#include "tests/support/process.h"

namespace {

using namespace engines::speech;

std::vector<float> randomValues(std::size_t count, std::mt19937& random, float scale = 1.0f) {
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> values(count);
    for (float& value : values) {
        value = normal(random);
    }
    return values;
}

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

}  // namespace

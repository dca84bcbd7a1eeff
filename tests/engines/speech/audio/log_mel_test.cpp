// The log-mel front end: exact spectra of pure tones, and the values the model's own
// feature extractor gives for a real recording.
#include "engines/speech/audio/log_mel.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engines/speech/model/mapped_file.h"
#include "platform/speech/ffmpeg_audio.h"
#include "tests/engines/speech/model_files.h"
#include "tests/support/process.h"

namespace {

using engines::speech::kFrequencyBins;
using engines::speech::LogMelSpectrogram;
using engines::speech::MelFilters;

// One band per listed frequency bin, each weighing that bin alone.
MelFilters binFilters(const std::vector<int>& bins) {
    MelFilters filters{static_cast<int>(bins.size()), {}};
    filters.weights.assign(bins.size() * kFrequencyBins, 0.0f);
    for (std::size_t band = 0; band < bins.size(); ++band) {
        filters.weights[band * kFrequencyBins + bins[band]] = 1.0f;
    }
    return filters;
}

float scaled(double log10Power) {
    return static_cast<float>((log10Power + 4.0) / 4.0);
}

// A tone at bin k (k × 40 Hz) repeats every 400 samples, so every whole frame holds whole
// periods: the Hann window puts amplitude × 100 on bin k and half that on k ± 1, nothing
// elsewhere. Bins 93 and 187 take the split transform's paths beyond its first part.
TEST(LogMel, PureTonesGiveTheirExactSpectra) {
    for (const int k : {20, 93, 187}) {
        const MelFilters filters = binFilters({k, k + 1, k - 1, k + 5});
        LogMelSpectrogram spectrogram(filters);
        std::vector<float> samples(16000);
        for (std::size_t n = 0; n < samples.size(); ++n) {
            samples[n] = 0.5f * static_cast<float>(std::sin(2 * M_PI * k * n / 400.0 + 0.3));
        }
        const std::vector<float> mel = spectrogram.compute(samples);
        const std::size_t frames = samples.size() / 160;
        ASSERT_EQ(mel.size(), 4 * frames);
        const float lowest = *std::min_element(mel.begin(), mel.end());
        for (std::size_t f = 5; f + 5 < frames; ++f) {  // frames clear of the mirrored ends
            EXPECT_NEAR(mel[0 * frames + f], scaled(std::log10(50.0 * 50.0)), 1e-4)
                << k << " " << f;
            EXPECT_NEAR(mel[1 * frames + f], scaled(std::log10(25.0 * 25.0)), 1e-4)
                << k << " " << f;
            EXPECT_NEAR(mel[2 * frames + f], scaled(std::log10(25.0 * 25.0)), 1e-4)
                << k << " " << f;
            EXPECT_EQ(mel[3 * frames + f], lowest) << k << " " << f;  // floored 8 below the top
        }
        EXPECT_NEAR(lowest, scaled(*std::max_element(mel.begin(), mel.end()) * 4.0 - 4.0 - 8.0),
                    1e-5);
    }
}

TEST(LogMel, FramesOfSilenceAndShortSignals) {
    LogMelSpectrogram spectrogram(binFilters({1, 2}));
    const std::vector<float> silence(1600, 0.0f);
    const std::vector<float> mel = spectrogram.compute(silence);
    ASSERT_EQ(mel.size(), 2u * 10);
    for (const float value : mel) {
        EXPECT_FLOAT_EQ(value, scaled(-10.0));  // the 1e-10 floor
    }
    EXPECT_TRUE(spectrogram.compute(std::vector<float>(159, 0.1f)).empty());
}

TEST(LogMel, RefusesFiltersOfTheWrongShape) {
    using engines::speech::readMelFilters;
    std::string goodRow = "[0";
    for (int i = 1; i < kFrequencyBins; ++i) {
        goodRow += ",0.5";
    }
    goodRow += "]";
    EXPECT_TRUE(readMelFilters("{\"mel_filters\":[" + goodRow + "," + goodRow + "]}", 2));
    EXPECT_FALSE(readMelFilters("{\"mel_filters\":[" + goodRow + "]}", 2));
    EXPECT_FALSE(readMelFilters("{\"mel_filters\":[[0,1]," + goodRow + "]}", 2));
    EXPECT_FALSE(readMelFilters("{\"mel_filters\":[" + goodRow + ",\"x\"]}", 2));
    EXPECT_FALSE(readMelFilters("{}", 2));
}

// Values of the model's own feature extractor for the first 30 s of librivox-0870.wav
// (band, frame, value), read off with its published reference code.
TEST(LogMel, MatchesTheModelsFeatureExtractorOnARecording) {
    SPEECH_MODEL_OR_SKIP(model, "openai/whisper-tiny");
    const auto config =
        engines::speech::readSmallFile(*model + "/preprocessor_config.json", 8 << 20);
    ASSERT_TRUE(config);
    auto filters = engines::speech::readMelFilters(*config, 80);
    ASSERT_TRUE(filters);
    const auto samples =
        platform::speech::readSpeechSamples(test_support::fixturePath("speech/librivox-0870.wav"));
    ASSERT_TRUE(samples);
    std::vector<float> signal(480000, 0.0f);
    for (std::size_t i = 0; i < samples->size(); ++i) {
        signal[i] = (*samples)[i] / 32768.0f;
    }
    LogMelSpectrogram spectrogram(std::move(*filters));
    const std::vector<float> mel = spectrogram.compute(signal);
    ASSERT_EQ(mel.size(), 80u * 3000);
    const struct {
        int band, frame;
        float value;
    } known[] = {{0, 0, 0.055343f},     {10, 0, -0.289863f},  {40, 0, -0.271106f},
                 {79, 0, -0.720116f},   {0, 100, 0.475201f},  {10, 100, 0.363679f},
                 {40, 100, -0.329944f}, {0, 250, 0.515109f},  {10, 250, 0.546165f},
                 {40, 250, 0.038851f},  {0, 700, 0.56413f},   {10, 700, -0.244632f},
                 {40, 700, -0.655062f}, {79, 700, -0.720116f}};
    for (const auto& k : known) {
        EXPECT_NEAR(mel[static_cast<std::size_t>(k.band) * 3000 + k.frame], k.value, 1e-4)
            << k.band << " " << k.frame;
    }
}

}  // namespace

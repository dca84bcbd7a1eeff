#include "engines/speech/audio/log_mel.h"

extern "C" {
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cmath>
#include <complex>

#include "common/json.h"

namespace engines::speech {

namespace {

// FFmpeg's transform handles 80 points (16 × 5) with its prime-factor algorithm, but
// 400 = 16 × 25 only with a direct transform a hundred times slower. So the 400-point
// transform is split once: five 80-point transforms of every fifth sample, joined by
// the twiddle factors.
constexpr int kSplit = 5;
constexpr int kPart = kWindowSamples / kSplit;
static_assert(kPart * kSplit == kWindowSamples);

struct TransformFreer {
    void operator()(AVTXContext* context) const { av_tx_uninit(&context); }
};

}  // namespace

struct LogMelSpectrogram::Transform {
    std::unique_ptr<AVTXContext, TransformFreer> context;
    av_tx_fn run = nullptr;
    std::vector<float> window;                  // periodic Hann
    std::vector<std::complex<float>> twiddles;  // [kSplit × kFrequencyBins]
    // The mel filters' non-zero stretch per band, so each band reads only its bins.
    std::vector<std::pair<int, int>> bandRanges;
};

MelFilters slaneyMelFilters(int melBins) {
    // The Slaney scale: linear below 1 kHz (3 mels per 200 Hz), logarithmic above it.
    constexpr double kLinearStep = 200.0 / 3.0;
    constexpr double kBreakHz = 1000.0;
    constexpr double kBreakMel = kBreakHz / kLinearStep;
    const double logStep = std::log(6.4) / 27.0;
    const auto toMel = [&](double hz) {
        return hz < kBreakHz ? hz / kLinearStep : kBreakMel + std::log(hz / kBreakHz) / logStep;
    };
    const auto toHz = [&](double mel) {
        return mel < kBreakMel ? mel * kLinearStep
                               : kBreakHz * std::exp(logStep * (mel - kBreakMel));
    };
    const double top = toMel(kSampleRate / 2.0);
    std::vector<double> edges(static_cast<std::size_t>(melBins) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        edges[i] = toHz(top * static_cast<double>(i) / static_cast<double>(melBins + 1));
    }
    MelFilters filters{melBins,
                       std::vector<float>(static_cast<std::size_t>(melBins) * kFrequencyBins)};
    for (int band = 0; band < melBins; ++band) {
        const double low = edges[band], centre = edges[band + 1], high = edges[band + 2];
        const double area = 2.0 / (high - low);
        for (int bin = 0; bin < kFrequencyBins; ++bin) {
            const double hz = static_cast<double>(bin) * kSampleRate / kWindowSamples;
            const double rising = (hz - low) / (centre - low);
            const double falling = (high - hz) / (high - centre);
            filters.weights[static_cast<std::size_t>(band) * kFrequencyBins + bin] =
                static_cast<float>(std::max(0.0, std::min(rising, falling)) * area);
        }
    }
    return filters;
}

std::optional<MelFilters> readMelFilters(std::string_view preprocessorConfigJson, int melBins) {
    const std::optional<common::json::Value> config =
        common::json::readDocument(preprocessorConfigJson);
    if (!config || melBins <= 0) {
        return std::nullopt;
    }
    const common::json::Value* rows = config->find("mel_filters");
    const common::json::Value* size = config->find("feature_size");
    if (rows == nullptr && size != nullptr && size->asInteger() != nullptr &&
        *size->asInteger() == melBins) {
        // Later models publish only the number of bands.
        return slaneyMelFilters(melBins);
    }
    if (rows == nullptr || !rows->isArray() ||
        rows->asArray()->size() != static_cast<std::size_t>(melBins)) {
        return std::nullopt;
    }
    MelFilters filters{melBins, {}};
    filters.weights.reserve(static_cast<std::size_t>(melBins) * kFrequencyBins);
    for (const common::json::Value& row : *rows->asArray()) {
        if (!row.isArray() || row.asArray()->size() != kFrequencyBins) {
            return std::nullopt;
        }
        for (const common::json::Value& weight : *row.asArray()) {
            const std::optional<double> value = weight.numberAsDouble();
            if (!value) {
                return std::nullopt;
            }
            filters.weights.push_back(static_cast<float>(*value));
        }
    }
    return filters;
}

LogMelSpectrogram::LogMelSpectrogram(MelFilters filters)
    : filters_(std::move(filters)), transform_(std::make_unique<Transform>()) {
    AVTXContext* context = nullptr;
    const float scale = 1.0f;
    if (av_tx_init(&context, &transform_->run, AV_TX_FLOAT_FFT, 0, kPart, &scale, 0) < 0) {
        context = nullptr;  // compute() then gives silence-level frames; cannot happen in practice
    }
    transform_->context.reset(context);
    transform_->window.resize(kWindowSamples);
    for (int n = 0; n < kWindowSamples; ++n) {
        transform_->window[n] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * n / kWindowSamples));
    }
    transform_->twiddles.resize(static_cast<std::size_t>(kSplit) * kFrequencyBins);
    for (int r = 0; r < kSplit; ++r) {
        for (int k = 0; k < kFrequencyBins; ++k) {
            const double angle = -2.0 * M_PI * r * k / kWindowSamples;
            transform_->twiddles[static_cast<std::size_t>(r) * kFrequencyBins + k] =
                std::complex<float>(static_cast<float>(std::cos(angle)),
                                    static_cast<float>(std::sin(angle)));
        }
    }
    for (int band = 0; band < filters_.melBins; ++band) {
        const float* row =
            filters_.weights.data() + static_cast<std::size_t>(band) * kFrequencyBins;
        int first = 0;
        int last = kFrequencyBins;
        while (first < last && row[first] == 0.0f) {
            ++first;
        }
        while (last > first && row[last - 1] == 0.0f) {
            --last;
        }
        transform_->bandRanges.emplace_back(first, last);
    }
}

LogMelSpectrogram::~LogMelSpectrogram() = default;

std::vector<float> LogMelSpectrogram::compute(std::span<const float> samples) {
    const std::size_t frames = samples.size() / kHopSamples;
    const int bins = filters_.melBins;
    std::vector<float> mel(static_cast<std::size_t>(bins) * frames, 0.0f);
    if (frames == 0 || !transform_->context) {
        return mel;
    }
    const auto length = static_cast<std::ptrdiff_t>(samples.size());
    // The signal mirrored at its ends (without repeating the end sample), as frames are
    // centred on their hop positions.
    auto sampleAt = [&](std::ptrdiff_t i) {
        if (i < 0) {
            i = -i;
        }
        if (i >= length) {
            i = 2 * (length - 1) - i;
        }
        return i >= 0 && i < length ? samples[static_cast<std::size_t>(i)] : 0.0f;
    };

    std::vector<AVComplexFloat> in(kPart);
    std::vector<AVComplexFloat> parts(static_cast<std::size_t>(kSplit) * kPart);
    std::vector<float> power(kFrequencyBins);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::ptrdiff_t start =
            static_cast<std::ptrdiff_t>(f) * kHopSamples - kWindowSamples / 2;
        for (int r = 0; r < kSplit; ++r) {
            for (int m = 0; m < kPart; ++m) {
                const int n = m * kSplit + r;
                in[m] = {sampleAt(start + n) * transform_->window[n], 0.0f};
            }
            transform_->run(transform_->context.get(), parts.data() + r * kPart, in.data(),
                            sizeof(AVComplexFloat));
        }
        for (int k = 0; k < kFrequencyBins; ++k) {
            std::complex<float> sum = 0;
            for (int r = 0; r < kSplit; ++r) {
                const AVComplexFloat& part = parts[static_cast<std::size_t>(r) * kPart + k % kPart];
                sum += transform_->twiddles[static_cast<std::size_t>(r) * kFrequencyBins + k] *
                       std::complex<float>(part.re, part.im);
            }
            power[k] = std::norm(sum);
        }
        for (int band = 0; band < bins; ++band) {
            const float* row =
                filters_.weights.data() + static_cast<std::size_t>(band) * kFrequencyBins;
            float energy = 0;
            for (int k = transform_->bandRanges[band].first;
                 k < transform_->bandRanges[band].second; ++k) {
                energy += row[k] * power[k];
            }
            mel[static_cast<std::size_t>(band) * frames + f] = energy;
        }
    }
    float loudest = -INFINITY;
    for (float& value : mel) {
        value = std::log10(std::max(value, 1e-10f));
        loudest = std::max(loudest, value);
    }
    for (float& value : mel) {
        value = (std::max(value, loudest - 8.0f) + 4.0f) / 4.0f;
    }
    return mel;
}

}  // namespace engines::speech

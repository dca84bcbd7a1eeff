// The network's input: log-mel spectrogram frames of 16 kHz audio, 10 ms apart, as the
// model was trained on them (a 400-sample periodic Hann window, centred frames with the
// signal mirrored at both ends, power spectra weighed by the model's mel filters, log10,
// floored 8 below the loudest value and scaled to about −1 … 1).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace engines::speech {

inline constexpr int kSampleRate = 16000;
inline constexpr int kWindowSamples = 400;  // 25 ms
inline constexpr int kHopSamples = 160;     // 10 ms
inline constexpr double kSecondsPerFrame = static_cast<double>(kHopSamples) / kSampleRate;
inline constexpr int kFrequencyBins = kWindowSamples / 2 + 1;

// The mel filter bank, [melBins × kFrequencyBins], row by row.
struct MelFilters {
    int melBins = 0;
    std::vector<float> weights;
};

// The filters of preprocessor_config.json ("mel_filters"); nullopt unless it holds
// `melBins` rows of kFrequencyBins finite numbers. A configuration without the filters
// that names `melBins` as its "feature_size" (as the later models publish it) gets
// slaneyMelFilters(melBins).
std::optional<MelFilters> readMelFilters(std::string_view preprocessorConfigJson, int melBins);

// The filters the models were trained with, computed: `melBins` triangles evenly spaced
// on the Slaney mel scale from 0 to 8 kHz over the FFT bins of 16 kHz audio, each scaled
// to unit area (Slaney's normalisation).
MelFilters slaneyMelFilters(int melBins);

class LogMelSpectrogram {
  public:
    explicit LogMelSpectrogram(MelFilters filters);
    ~LogMelSpectrogram();
    LogMelSpectrogram(const LogMelSpectrogram&) = delete;
    LogMelSpectrogram& operator=(const LogMelSpectrogram&) = delete;

    // The frames of `samples` (16 kHz, about −1 … 1): samples.size() / kHopSamples of them
    // (rounded down), returned band by band, [melBins × frames].
    std::vector<float> compute(std::span<const float> samples);

    int melBins() const { return filters_.melBins; }

  private:
    struct Transform;
    MelFilters filters_;
    std::unique_ptr<Transform> transform_;
};

}  // namespace engines::speech

// Audio files read with FFmpeg's libraries: any container and codec they open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech/audio_file.h"

namespace platform::speech {

// Silences FFmpeg's own logging: the tools write nothing to standard error.
void silenceFfmpegLogging();

class FfmpegAudioFileReader final : public AudioFileReader {
  public:
    // The length is counted by decoding; counting stops once the file is known to last
    // longer than `countLimitSeconds`, so that a long file is not decoded to the end only
    // to be refused.
    explicit FfmpegAudioFileReader(double countLimitSeconds);
    std::optional<AudioFileInfo> open(const std::string& path) override;

  private:
    double countLimitSeconds_;
};

// The rate that speech models expect.
inline constexpr int kSpeechSampleRate = 16000;

// The file's first audio stream as mono signed 16-bit samples at kSpeechSampleRate, or
// nullopt when it cannot be decoded.
std::optional<std::vector<std::int16_t>> readSpeechSamples(const std::string& path);

}  // namespace platform::speech

// Opening an audio chunk to measure it before recognition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::speech {

struct AudioFileInfo {
    std::int64_t length = 0;  // sample frames
    double sampleRate = 0;    // frames per second
};

class AudioFileReader {
  public:
    virtual ~AudioFileReader() = default;
    // The file's length and sample rate, or nullopt when it is missing, unreadable or
    // holds no audio.
    virtual std::optional<AudioFileInfo> open(const std::string& path) = 0;
};

}  // namespace platform::speech

// What a speech recogniser hands back: the best transcription of a final result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::speech {

// A stretch of the formatted text, in UTF-16 code units.
struct TextRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
};

struct TranscriptionSegment {
    std::u16string substring;  // the segment's own text
    TextRange substringRange;  // where it lies in the formatted text
    double timestamp = 0;      // seconds from the start of the audio
    double duration = 0;       // seconds
};

struct Transcription {
    std::u16string formattedString;
    std::vector<TranscriptionSegment> segments;  // in recognition order
};

struct RecognitionResult {
    bool isFinal = false;
    Transcription bestTranscription;
};

}  // namespace platform::speech

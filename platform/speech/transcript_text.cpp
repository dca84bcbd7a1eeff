#include "platform/speech/transcript_text.h"

#include "platform/unicode/utf16.h"
#include "platform/unicode/white_space.h"

namespace platform::speech {

Transcription transcriptionOf(const std::vector<TranscribedWord>& words,
                              const std::function<std::string(const std::string&)>& respell) {
    Transcription transcription;
    for (const TranscribedWord& word : words) {
        const std::u16string text = unicode::toUtf16(respell ? respell(word.text) : word.text);
        const std::u16string_view own = unicode::trimmedWhitespaceAndNewlines(text);
        if (own.empty()) {
            continue;
        }
        // The word's spacing before it stays in the text, except at the very start.
        const auto leading = static_cast<std::size_t>(own.data() - text.data());
        if (!transcription.formattedString.empty()) {
            transcription.formattedString.append(text, 0, leading);
        }
        TranscriptionSegment segment;
        segment.substring = std::u16string(own);
        segment.substringRange.location =
            static_cast<std::int64_t>(transcription.formattedString.size());
        segment.substringRange.length = static_cast<std::int64_t>(own.size());
        segment.timestamp = word.start;
        segment.duration = std::max(0.0, word.end - word.start);
        transcription.formattedString += own;
        transcription.segments.push_back(std::move(segment));
    }
    return transcription;
}

}  // namespace platform::speech

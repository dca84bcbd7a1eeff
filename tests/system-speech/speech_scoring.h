// Scoring recognised text against what was said: word error rate for English, character
// error rate for Chinese. Shared by the end-to-end tests and the benchmark.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace system_speech_test {

// Edits (substitutions, deletions, insertions) that turn the reference into the hypothesis.
struct ErrorCount {
    std::size_t edits = 0;
    std::size_t referenceLength = 0;

    double rate() const {
        return referenceLength == 0
                   ? 0.0
                   : static_cast<double>(edits) / static_cast<double>(referenceLength);
    }
    ErrorCount& operator+=(const ErrorCount& other) {
        edits += other.edits;
        referenceLength += other.referenceLength;
        return *this;
    }
};

ErrorCount editDistance(const std::vector<std::string>& reference,
                        const std::vector<std::string>& hypothesis);

// The words of English text as they are scored: lower case, a hyphen parts words
// ("ill-disposed" is "ill disposed"), marks dropped (an apostrophe inside a word stays),
// and the titles the recogniser abbreviates read out: "Mr." is "mister", "Mrs." "missus",
// "Dr." "doctor".
std::vector<std::string> scoredWords(const std::string& text);

// The letters and digits of UTF-8 text, one code point each (as UTF-8); spaces and
// punctuation, ASCII and full-width, dropped.
std::vector<std::string> scoredCharacters(const std::string& text);

ErrorCount wordErrors(const std::string& reference, const std::string& hypothesis);
ErrorCount characterErrors(const std::string& reference, const std::string& hypothesis);

// The reference words of each recording in a "<s> words </s> (name)" transcription file,
// by name.
std::map<std::string, std::string> referenceTranscripts(const std::string& file);

}  // namespace system_speech_test

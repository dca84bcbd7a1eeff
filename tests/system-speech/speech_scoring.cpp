#include "tests/system-speech/speech_scoring.h"

#include <algorithm>
#include <fstream>

namespace system_speech_test {

namespace {

bool isAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0) {
        return 4;
    }
    if (lead >= 0xE0) {
        return 3;
    }
    if (lead >= 0xC0) {
        return 2;
    }
    return 1;
}

char32_t codePoint(const std::string& sequence) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    switch (sequence.size()) {
        case 2:
            return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
        case 3:
            return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
        case 4:
            return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) |
                   ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
        default:
            return byte(0);
    }
}

// Spaces and punctuation of the ASCII, CJK and full-width blocks.
bool isSpaceOrMark(char32_t c) {
    if (c < 0x80) {
        return !isAsciiLetterOrDigit(static_cast<char>(c));
    }
    return (c >= 0x2000 && c <= 0x206F) ||  // general punctuation
           (c >= 0x3000 && c <= 0x303F) ||  // CJK symbols and punctuation
           (c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
           (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65) || c == 0x00A0;
}

}  // namespace

ErrorCount editDistance(const std::vector<std::string>& reference,
                        const std::vector<std::string>& hypothesis) {
    std::vector<std::size_t> row(hypothesis.size() + 1);
    for (std::size_t j = 0; j < row.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= reference.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                               diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return {row.back(), reference.size()};
}

std::vector<std::string> scoredWords(const std::string& text) {
    static const std::map<std::string, std::string> kSpokenTitles{
        {"mr", "mister"}, {"mrs", "missus"}, {"dr", "doctor"}};
    std::vector<std::string> words;
    std::string word;
    const auto finish = [&] {
        while (!word.empty() && word.back() == '\'') {
            word.pop_back();
        }
        if (!word.empty()) {
            const auto spoken = kSpokenTitles.find(word);
            words.push_back(spoken == kSpokenTitles.end() ? word : spoken->second);
        }
        word.clear();
    };
    for (const char c : text) {
        if (isAsciiLetterOrDigit(c) || static_cast<unsigned char>(c) >= 0x80) {
            word += asciiLower(c);
        } else if (c == '\'' && !word.empty()) {
            word += c;
        } else {
            finish();
        }
    }
    finish();
    return words;
}

std::vector<std::string> scoredCharacters(const std::string& text) {
    std::vector<std::string> characters;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length =
            std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        std::string sequence = text.substr(i, length);
        i += length;
        if (!isSpaceOrMark(codePoint(sequence))) {
            if (sequence.size() == 1) {
                sequence[0] = asciiLower(sequence[0]);
            }
            characters.push_back(std::move(sequence));
        }
    }
    return characters;
}

ErrorCount wordErrors(const std::string& reference, const std::string& hypothesis) {
    return editDistance(scoredWords(reference), scoredWords(hypothesis));
}

ErrorCount characterErrors(const std::string& reference, const std::string& hypothesis) {
    return editDistance(scoredCharacters(reference), scoredCharacters(hypothesis));
}

std::map<std::string, std::string> referenceTranscripts(const std::string& file) {
    std::map<std::string, std::string> result;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto open = line.rfind('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::string text = line.substr(0, open);
        for (const std::string marker : {"<s>", "</s>"}) {
            const auto at = text.find(marker);
            if (at != std::string::npos) {
                text.erase(at, marker.size());
            }
        }
        result[line.substr(open + 1, close - open - 1)] = text;
    }
    return result;
}

}  // namespace system_speech_test

#include "engines/speech/timing/word_split.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace engines::speech {

namespace {

// Tokens grouped so that each group ends at a character boundary: a character whose
// bytes are spread over several tokens stays whole.
std::vector<WordTokens> splitOnCharacters(const Tokenizer& tokenizer, std::span<const int> tokens) {
    std::vector<WordTokens> groups;
    WordTokens current;
    for (const int token : tokens) {
        current.tokens.push_back(token);
        current.text += tokenizer.bytesOf(token);
        if (!endsInsideCharacter(current.text)) {
            groups.push_back(std::move(current));
            current = {};
        }
    }
    if (!current.tokens.empty()) {
        groups.push_back(std::move(current));
    }
    return groups;
}

// One ASCII punctuation mark, or nothing at all (a piece of only spaces).
bool isAsciiPunctuationOrEmpty(std::string_view text) {
    static constexpr std::string_view kPunctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    return text.empty() ||
           (text.size() == 1 && kPunctuation.find(text[0]) != std::string_view::npos);
}

std::string_view trimmedAsciiSpace(std::string_view text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

bool isWrittenWithoutSpaces(std::string_view language) {
    static constexpr std::array<std::string_view, 6> kLanguages{"zh", "ja", "th",
                                                                "lo", "my", "yue"};
    return std::find(kLanguages.begin(), kLanguages.end(), language) != kLanguages.end();
}

std::vector<WordTokens> splitIntoWords(const Tokenizer& tokenizer, std::span<const int> tokens,
                                       bool withoutSpaces) {
    std::vector<WordTokens> pieces = splitOnCharacters(tokenizer, tokens);
    if (withoutSpaces) {
        return pieces;
    }
    std::vector<WordTokens> words;
    for (WordTokens& piece : pieces) {
        const bool special = tokenizer.isSpecial(piece.tokens.front());
        const bool startsWithSpace = !piece.text.empty() && piece.text.front() == ' ';
        // A hyphen inside a word ("ill-disposed") keeps the word whole.
        const bool innerHyphen = piece.text == "-" && !words.empty() &&
                                 !words.back().text.empty() &&
                                 std::isalnum(static_cast<unsigned char>(words.back().text.back()));
        const bool punctuation =
            !innerHyphen && isAsciiPunctuationOrEmpty(trimmedAsciiSpace(piece.text));
        if (special || startsWithSpace || punctuation || words.empty() ||
            tokenizer.isSpecial(words.back().tokens.front())) {
            words.push_back(std::move(piece));
        } else {
            words.back().text += piece.text;
            words.back().tokens.insert(words.back().tokens.end(), piece.tokens.begin(),
                                       piece.tokens.end());
        }
    }
    return words;
}

}  // namespace engines::speech

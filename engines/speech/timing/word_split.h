// Tokens grouped into words: by the spaces that begin words in languages written with
// spaces, by whole characters in those written without (Chinese, Japanese, Thai, Lao,
// Burmese, Cantonese).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/speech/model/tokenizer.h"

namespace engines::speech {

struct WordTokens {
    std::string text;  // UTF-8 as the tokens spell it, leading space included
    std::vector<int> tokens;
};

// Whether `language` (a model language code such as "zh") is written without spaces.
bool isWrittenWithoutSpaces(std::string_view language);

// Groups `tokens` into words; a special token is a word of its own with no text.
std::vector<WordTokens> splitIntoWords(const Tokenizer& tokenizer, std::span<const int> tokens,
                                       bool withoutSpaces);

}  // namespace engines::speech

// Whisper's byte-level tokens turned back into text: each ordinary token stands for a few
// bytes of UTF-8, spelled in the vocabulary file with one printable character per byte;
// special tokens ("<|endoftext|>", languages, times) stand for no text.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engines::speech {

class Tokenizer {
  public:
    // Reads vocab.json (ordinary tokens) and added_tokens.json (special tokens); nullopt
    // when either is malformed, an id repeats or lies outside `vocabularySize`, or an id
    // below it is named by neither file.
    static std::optional<Tokenizer> read(std::string_view vocabularyJson,
                                         std::string_view addedTokensJson, int vocabularySize);

    // The bytes an ordinary token stands for; empty for special and unknown tokens.
    const std::string& bytesOf(int token) const;
    // The UTF-8 bytes of `tokens` in order (special tokens contribute nothing). A token
    // may end inside a character, so the result need not be valid UTF-8.
    std::string bytesOf(std::span<const int> tokens) const;

    // Special tokens by their text, e.g. "<|notimestamps|>".
    const std::map<std::string, int, std::less<>>& specialTokens() const { return special_; }
    bool isSpecial(int token) const;

  private:
    std::vector<std::string> bytes_;  // by token id
    std::vector<bool> isSpecial_;     // by token id
    std::map<std::string, int, std::less<>> special_;
};

// The special tokens of added_tokens.json, text to id; nullopt when it is malformed or
// an id is negative or repeats.
std::optional<std::map<std::string, int, std::less<>>> readSpecialTokens(
    std::string_view addedTokensJson);

// The byte that a vocabulary character spells (GPT-2's printable byte alphabet), or
// nullopt for a character outside it.
std::optional<unsigned char> byteSpelledBy(char32_t character);

// `bytes` as valid UTF-8, each ill-formed stretch replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);

// Whether `bytes` end in the first bytes of a character that more bytes could complete.
bool endsInsideCharacter(std::string_view bytes);

}  // namespace engines::speech

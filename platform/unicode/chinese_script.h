// Chinese text in one script: simplified characters (mainland China, Singapore) or
// traditional ones (Taiwan, Hong Kong, Macau), converted character by character with
// ICU's script transliterators, and with the full-width punctuation Chinese is written
// with. Text without Han characters passes through unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform::unicode {

enum class ChineseScript { simplified, traditional };

class ChineseScriptConverter {
  public:
    explicit ChineseScriptConverter(ChineseScript script);
    ~ChineseScriptConverter();
    ChineseScriptConverter(const ChineseScriptConverter&) = delete;
    ChineseScriptConverter& operator=(const ChineseScriptConverter&) = delete;

    // `utf8` with its Han characters in the script (unchanged when ICU cannot convert)
    // and, when it holds Han characters, its , ? ! : ; as their full-width forms.
    std::string convert(std::string_view utf8) const;

  private:
    struct Transliterator;  // ICU's, kept out of this header
    std::unique_ptr<Transliterator> transliterator_;
};

}  // namespace platform::unicode

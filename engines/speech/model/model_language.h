// Which of a model's languages a locale speaks, and in which script its Chinese is shown.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace engines::speech {

// The languages of the multilingual Whisper models, for when no model is at hand to ask.
const std::map<std::string, int>& multilingualModelLanguages();

// The model language of a locale's model key ("zh-cn" gives "zh", "nb-no" gives "no"),
// or nullopt when `languages` lacks it.
std::optional<std::string> modelLanguageOf(std::string_view modelKey,
                                           const std::map<std::string, int>& languages);

// Whether a Chinese locale reads traditional characters: Taiwan, Hong Kong, Macau, or
// the script named "Hant".
bool readsTraditionalChinese(std::string_view modelKey);

}  // namespace engines::speech

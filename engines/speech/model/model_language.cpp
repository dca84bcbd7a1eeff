#include "engines/speech/model/model_language.h"

#include <vector>

namespace engines::speech {

namespace {

// The locale's subtags, split at "-" (model keys are lower case already).
std::vector<std::string_view> subtags(std::string_view key) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= key.size()) {
        const std::size_t end = std::min(key.find('-', start), key.size());
        parts.push_back(key.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

const std::map<std::string, int>& multilingualModelLanguages() {
    static const std::map<std::string, int> languages = [] {
        static constexpr const char* kCodes[] = {
            "en", "zh", "de",  "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl",
            "ar", "sv", "it",  "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",
            "da", "hu", "ta",  "no", "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy",
            "sk", "te", "fa",  "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu",
            "is", "hy", "ne",  "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km",
            "sn", "yo", "so",  "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo",
            "uz", "fo", "ht",  "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg",
            "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};
        // The token ids follow the order above, from the first language token on.
        std::map<std::string, int> byCode;
        int token = 50259;
        for (const char* code : kCodes) {
            byCode.emplace(code, token++);
        }
        return byCode;
    }();
    return languages;
}

std::optional<std::string> modelLanguageOf(std::string_view modelKey,
                                           const std::map<std::string, int>& languages) {
    const std::vector<std::string_view> parts = subtags(modelKey);
    std::string language(parts.front());
    // Other codes for languages the models know under one code.
    static const std::map<std::string, std::string, std::less<>> kAliases{
        {"cmn", "zh"}, {"nb", "no"}, {"jv", "jw"}, {"fil", "tl"},
        {"iw", "he"},  {"in", "id"}, {"ji", "yi"}, {"zho", "zh"}};
    if (languages.count(language) == 0) {
        const auto alias = kAliases.find(language);
        if (alias != kAliases.end()) {
            language = alias->second;
        } else if (language == "yue") {
            language = "zh";  // Cantonese, for models that have no code of its own
        }
    }
    if (languages.count(language) == 0) {
        return std::nullopt;
    }
    return language;
}

bool readsTraditionalChinese(std::string_view modelKey) {
    const std::vector<std::string_view> parts = subtags(modelKey);
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "hant" || parts[i] == "tw" || parts[i] == "hk" || parts[i] == "mo") {
            return true;
        }
        if (parts[i] == "hans") {
            return false;
        }
    }
    return parts.front() == "yue";
}

}  // namespace engines::speech

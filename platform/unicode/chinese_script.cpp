#include "platform/unicode/chinese_script.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

namespace platform::unicode {

struct ChineseScriptConverter::Transliterator {
    std::unique_ptr<icu::Transliterator> icu;
};

ChineseScriptConverter::ChineseScriptConverter(ChineseScript script) {
    UErrorCode status = U_ZERO_ERROR;
    const char* id =
        script == ChineseScript::simplified ? "Traditional-Simplified" : "Simplified-Traditional";
    std::unique_ptr<icu::Transliterator> made(
        icu::Transliterator::createInstance(id, UTRANS_FORWARD, status));
    if (U_SUCCESS(status) && made) {
        transliterator_ = std::make_unique<Transliterator>(Transliterator{std::move(made)});
    }
}

ChineseScriptConverter::~ChineseScriptConverter() = default;

std::string ChineseScriptConverter::convert(std::string_view utf8) const {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    bool han = false;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        UErrorCode status = U_ZERO_ERROR;
        han = han || uscript_getScript(text.char32At(i), &status) == USCRIPT_HAN;
    }
    if (!han) {
        return std::string(utf8);
    }
    if (transliterator_) {
        transliterator_->icu->transliterate(text);
    }
    static constexpr std::pair<char16_t, char16_t> kFullWidth[] = {{u',', u'\uFF0C'},
                                                                   {u'?', u'\uFF1F'},
                                                                   {u'!', u'\uFF01'},
                                                                   {u':', u'\uFF1A'},
                                                                   {u';', u'\uFF1B'}};
    for (const auto& [ascii, wide] : kFullWidth) {
        text.findAndReplace(icu::UnicodeString(ascii), icu::UnicodeString(wide));
    }
    std::string converted;
    text.toUTF8String(converted);
    return converted;
}

}  // namespace platform::unicode

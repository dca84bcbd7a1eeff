#include "graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>

namespace platform::unicode {

namespace {

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

}  // namespace

std::vector<std::size_t> graphemeClusterStarts(std::u16string_view text) {
    std::vector<std::size_t> starts;
    if (text.empty()) {
        return starts;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::unique_ptr<UText, UTextCloser> utext(
        utext_openUChars(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    if (U_SUCCESS(status) && breaks) {
        breaks->setText(utext.get(), status);
    }
    if (U_FAILURE(status) || !breaks) {
        // Without the break rules (ICU data missing) each code unit stands for itself.
        for (std::size_t i = 0; i < text.size(); ++i) {
            starts.push_back(i);
        }
        return starts;
    }
    for (std::int32_t at = breaks->first(); at != icu::BreakIterator::DONE; at = breaks->next()) {
        if (static_cast<std::size_t>(at) < text.size()) {
            starts.push_back(static_cast<std::size_t>(at));
        }
    }
    return starts;
}

std::size_t graphemeClusterCount(std::u16string_view text) {
    return graphemeClusterStarts(text).size();
}

}  // namespace platform::unicode

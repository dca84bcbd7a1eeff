#include "platform/unicode/case_mapping.h"

#include <unicode/ustring.h>

namespace platform::unicode {

std::u16string toUpperFull(std::u16string_view text) {
    // Full mappings grow a string by at most three times.
    std::u16string upper(text.size() * 3 + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    // The root locale ("") applies no language's special rules.
    const int32_t length =
        u_strToUpper(reinterpret_cast<UChar*>(upper.data()), static_cast<int32_t>(upper.size()),
                     reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                     "", &status);
    if (U_FAILURE(status)) {
        return std::u16string(text);
    }
    upper.resize(static_cast<std::size_t>(length));
    return upper;
}

}  // namespace platform::unicode

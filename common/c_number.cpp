#include "c_number.h"

#include <locale.h>
#include <stdlib.h>

#include <string>

namespace common {

std::optional<double> parseCNumber(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const char first = text.front();
    if (first == ' ' || first == '\t' || first == '\n' || first == '\r' || first == '\v' ||
        first == '\f') {
        return std::nullopt;  // strtod would skip these silently
    }
    const std::string copy(text);  // strtod needs a terminated string; also drops embedded NULs
    if (copy.size() != std::char_traits<char>::length(copy.c_str())) {
        return std::nullopt;
    }
    const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0)) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = strtod_l(copy.c_str(), &end, cLocale);
    freelocale(cLocale);
    if (end != copy.c_str() + copy.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace common

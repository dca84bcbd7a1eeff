#include "platform/speech/locale.h"

#include <cstdlib>

namespace platform::speech {

namespace {

// The identifier without its codeset (from the first ".") and modifier (from "@").
std::string_view withoutCodesetAndModifier(std::string_view identifier) {
    return identifier.substr(0, identifier.find_first_of(".@"));
}

bool isAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

Locale currentLocale(const EnvironmentLookup& environment) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::optional<std::string> value = environment(name);
        if (!value || value->empty()) {
            continue;
        }
        const std::string_view identifier = withoutCodesetAndModifier(*value);
        if (identifier.empty() || identifier == "C" || identifier == "POSIX") {
            return Locale{"en-US"};
        }
        return Locale{std::string(identifier)};
    }
    return Locale{"en-US"};
}

Locale currentLocale() {
    return currentLocale(processEnvironment);
}

std::optional<std::string> modelKey(std::string_view identifier) {
    const std::string_view base = withoutCodesetAndModifier(identifier);
    if (base.empty()) {
        return std::nullopt;
    }
    std::string key;
    key.reserve(base.size());
    for (const char c : base) {
        if (c == '_' || c == '-') {
            key += '-';
        } else if (isAsciiLetterOrDigit(c)) {
            key += asciiLower(c);
        } else {
            return std::nullopt;
        }
    }
    return key;
}

std::string canonicalIdentifier(std::string_view modelKey) {
    std::string identifier;
    std::size_t subtag = 0;
    std::size_t start = 0;
    while (start <= modelKey.size()) {
        std::size_t end = modelKey.find('-', start);
        if (end == std::string_view::npos) {
            end = modelKey.size();
        }
        std::string part(modelKey.substr(start, end - start));
        if (subtag > 0) {
            identifier += '-';
            if (part.size() == 2) {
                for (char& c : part) {
                    c = asciiUpper(c);
                }
            } else if (part.size() == 4 && isAsciiLetter(part[0])) {
                part[0] = asciiUpper(part[0]);  // a script: "hans" gives "Hans"
            }
        }
        identifier += part;
        ++subtag;
        start = end + 1;
    }
    return identifier;
}

}  // namespace platform::speech

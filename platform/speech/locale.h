// Locale identifiers: the user's current locale and the canonical form used to look up
// recognition models.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_files/data_files.h"
#include "platform/speech/speech_recognizer.h"

namespace platform::speech {

using data_files::EnvironmentLookup;
using data_files::processEnvironment;

// The user's locale from LC_ALL, LC_MESSAGES or LANG (the first one set and non-empty),
// without its codeset (".UTF-8") and modifier ("@euro"): "zh_CN.UTF-8" gives "zh_CN".
// Unset, "C" and "POSIX" give "en-US".
Locale currentLocale(const EnvironmentLookup& environment);
// The same from the process environment.
Locale currentLocale();

// The model key of an identifier: lower case, "_" as "-", codeset and modifier dropped
// ("en_US.UTF-8" gives "en-us"). Nullopt unless what remains is non-empty and made only
// of ASCII letters, digits and "-", so that no identifier can name a path.
std::optional<std::string> modelKey(std::string_view identifier);

// The canonical identifier of a model key: language in lower case, a four-letter script
// capitalised, a two-letter region in upper case ("en-us" gives "en-US", "zh-hant-tw"
// gives "zh-Hant-TW").
std::string canonicalIdentifier(std::string_view modelKey);

}  // namespace platform::speech

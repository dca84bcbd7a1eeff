// Locale identifiers: their model keys, canonical forms and the user's locale.
#include <gtest/gtest.h>

#include <map>

#include "platform/speech/locale.h"

namespace {

using platform::speech::canonicalIdentifier;
using platform::speech::currentLocale;
using platform::speech::modelKey;

TEST(ModelKey, NormalisesAndRefusesAnythingThatCouldNameAPath) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"en-US", "en-us"},          {"en_US", "en-us"},           {"EN-us", "en-us"},
        {"en_US.UTF-8", "en-us"},    {"de_DE@euro", "de-de"},      {"zh-Hans-CN", "zh-hans-cn"},
        {"", std::nullopt},          {" en-US", std::nullopt},     {"en-US ", std::nullopt},
        {"../../etc", std::nullopt}, {"en/../../x", std::nullopt}, {"en\\x", std::nullopt},
        {".UTF-8", std::nullopt},    {"\xc3\xa9n", std::nullopt},
    };
    for (const auto& [identifier, key] : cases) {
        EXPECT_EQ(modelKey(identifier), key) << identifier;
    }
}

TEST(ModelKey, CanonicalIdentifier) {
    EXPECT_EQ(canonicalIdentifier("en-us"), "en-US");
    EXPECT_EQ(canonicalIdentifier("fr"), "fr");
    EXPECT_EQ(canonicalIdentifier("zh-hans-cn"), "zh-Hans-CN");
    EXPECT_EQ(canonicalIdentifier("zh-cn"), "zh-CN");
    EXPECT_EQ(canonicalIdentifier("yue-hant-hk"), "yue-Hant-HK");
}

TEST(CurrentLocale, ComesFromLcAllLcMessagesOrLang) {
    using Env = std::map<std::string, std::string>;
    const std::vector<std::pair<Env, std::string>> cases = {
        {{}, "en-US"},
        {{{"LANG", "C"}}, "en-US"},
        {{{"LANG", "POSIX"}}, "en-US"},
        {{{"LANG", "C.UTF-8"}}, "en-US"},
        {{{"LANG", "zh_CN.UTF-8"}}, "zh_CN"},
        {{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "fr_FR@euro"}}, "fr_FR"},
        {{{"LANG", "zh_CN"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "de_DE"}}, "de_DE"},
        {{{"LANG", "zh_CN"}, {"LC_ALL", ""}}, "zh_CN"},
    };
    for (const auto& c : cases) {
        const auto& env = c.first;
        const auto& expected = c.second;
        const auto locale = currentLocale([&env](const char* name) -> std::optional<std::string> {
            const auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        EXPECT_EQ(locale.identifier, expected);
    }
}

}  // namespace

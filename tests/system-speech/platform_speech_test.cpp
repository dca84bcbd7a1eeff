// Locale handling and model lookup of the PocketSphinx recogniser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/speech/locale.h"
#include "platform/speech/pocketsphinx_recognizer.h"

namespace {

namespace fs = std::filesystem;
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
    EXPECT_EQ(canonicalIdentifier("zh-hans-cn"), "zh-hans-CN");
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
    for (const auto& [env, expected] : cases) {
        const auto locale = currentLocale([&env](const char* name) -> std::optional<std::string> {
            const auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        EXPECT_EQ(locale.identifier, expected);
    }
}

class ModelLookup : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/speech-models-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // A model for `key` whose files exist but hold nothing a decoder can load.
    void writeBrokenModel(const std::string& key) {
        const auto files = platform::speech::modelFilesFor(dir, key);
        fs::create_directories(files.acousticModel);
        for (const char* name : {"mdef", "means", "variances", "transition_matrices", "noisedict",
                                 "feat.params", "sendump"}) {
            std::ofstream(files.acousticModel + "/" + name) << "broken\n";
        }
        std::ofstream(files.languageModel) << "broken\n";
        std::ofstream(files.dictionary) << "broken\n";
    }

    std::string dir;
    platform::SystemClock clock;
    platform::RunLoop loop{clock};
};

TEST_F(ModelLookup, InstalledUsEnglishModelIsFoundUnderEverySpelling) {
    platform::speech::PocketSphinxRecognizerProvider provider(
        platform::speech::installedModelDirectory(), loop);
    for (const char* identifier : {"en-US", "en_US", "EN-us", "en_US.UTF-8"}) {
        const auto recognizer = provider.recognizerFor({identifier});
        ASSERT_NE(recognizer, nullptr) << identifier;
        EXPECT_EQ(recognizer->locale().identifier, "en-US");
        EXPECT_TRUE(recognizer->isAvailable());
        EXPECT_TRUE(recognizer->supportsOnDeviceRecognition());
    }
    for (const char* identifier : {"zh-CN", "en", "../../etc", " en-US", ""}) {
        EXPECT_EQ(provider.recognizerFor({identifier}), nullptr) << identifier;
    }
}

TEST_F(ModelLookup, IncompleteModelIsNoRecogniser) {
    writeBrokenModel("xx-yy");
    platform::speech::PocketSphinxRecognizerProvider provider(dir, loop);
    EXPECT_NE(provider.recognizerFor({"xx_YY"}), nullptr);
    fs::remove(platform::speech::modelFilesFor(dir, "xx-yy").dictionary);
    EXPECT_EQ(provider.recognizerFor({"xx_YY"}), nullptr);
}

TEST_F(ModelLookup, ModelThatCannotLoadMakesTheRecogniserUnavailable) {
    writeBrokenModel("xx-yy");
    platform::speech::PocketSphinxRecognizerProvider provider(dir, loop);
    const auto recognizer = provider.recognizerFor({"xx-YY"});
    ASSERT_NE(recognizer, nullptr);
    EXPECT_TRUE(recognizer->isAvailable());
    EXPECT_FALSE(recognizer->loadModel());
    EXPECT_FALSE(recognizer->isAvailable());
}

}  // namespace

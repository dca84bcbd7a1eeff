// Where the speech model is looked for, which locales speak which model language, and
// what the recogniser says of a model that is missing, damaged or whole.
#include "engines/speech/model/model_location.h"

#include <gtest/gtest.h>

#include <map>

#include "engines/speech/model/model_language.h"
#include "engines/speech/model/whisper_model.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/speech/whisper_recognizer.h"
#include "tests/engines/speech/model_files.h"
#include "tests/tiny-models/tiny_models.h"

namespace {

namespace whisper = engines::speech;
using platform_speech_test::TemporaryFolder;
using Environment = std::map<std::string, std::string>;

platform::speech::EnvironmentLookup lookupIn(const Environment& environment) {
    return [environment](const char* name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        return found == environment.end() ? std::nullopt : std::optional(found->second);
    };
}

// A hub cache holding `name` at a revision named by refs/main.
void addToCache(const TemporaryFolder& cache, const std::string& repository) {
    cache.write("hub/" + repository + "/refs/main", "0123abcd\n");
    cache.write("hub/" + repository + "/snapshots/0123abcd/config.json", "{}");
}

TEST(ModelLocation, HubCacheFolderFollowsTheHubsVariables) {
    EXPECT_EQ(whisper::hubCacheFolder(lookupIn({{"HF_HUB_CACHE", "/a"}, {"HF_HOME", "/b"}})), "/a");
    EXPECT_EQ(whisper::hubCacheFolder(lookupIn({{"HF_HOME", "/b"}, {"HOME", "/h"}})), "/b/hub");
    EXPECT_EQ(whisper::hubCacheFolder(lookupIn({{"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}})),
              "/x/huggingface/hub");
    EXPECT_EQ(whisper::hubCacheFolder(lookupIn({{"HF_HUB_CACHE", ""}, {"HOME", "/h"}})),
              "/h/.cache/huggingface/hub");
    EXPECT_EQ(whisper::hubCacheFolder(lookupIn({})), std::nullopt);
}

TEST(ModelLocation, NamedFolderNamedModelDefaultThenInstalled) {
    TemporaryFolder cache;
    addToCache(cache, "models--openai--whisper-base");
    addToCache(cache, "models--openai--whisper-tiny");
    cache.write("own/config.json", "{}");
    cache.write("installed/whisper-small/config.json", "{}");
    const std::string hub = cache.file("hub");
    const std::string installed = cache.file("installed");
    const std::string base = hub + "/models--openai--whisper-base/snapshots/0123abcd";
    const std::string tiny = hub + "/models--openai--whisper-tiny/snapshots/0123abcd";
    struct Case {
        Environment environment;
        std::optional<std::string> folder;
        const char* language = "en";
    };
    const std::vector<Case> cases = {
        {{{"HF_HUB_CACHE", hub}}, base},
        // Chinese: whisper-small first, here only installed beside the tools.
        {{{"HF_HUB_CACHE", hub}}, installed + "/whisper-small", "zh"},
        {{{"HF_HUB_CACHE", hub}, {"TESSALOOP_SPEECH_MODEL", "openai/whisper-tiny"}}, tiny, "zh"},
        // Without whisper-base, English takes whisper-small.
        {{{"HF_HUB_CACHE", cache.file("empty")}}, installed + "/whisper-small"},
        {{{"HF_HUB_CACHE", hub}, {"TESSALOOP_SPEECH_MODEL", "openai/whisper-tiny"}}, tiny},
        {{{"HF_HUB_CACHE", hub}, {"TESSALOOP_SPEECH_MODEL", cache.file("own")}}, cache.file("own")},
        {{{"HF_HUB_CACHE", hub}, {"TESSALOOP_SPEECH_MODEL", cache.file("none")}}, std::nullopt},
        {{{"HF_HUB_CACHE", hub}, {"TESSALOOP_SPEECH_MODEL", "openai/whisper-small"}},
         installed + "/whisper-small"},
        {{{"HF_HUB_CACHE", hub}, {"TESSALOOP_SPEECH_MODEL", "../../etc"}}, std::nullopt},
        {{{"HF_HUB_CACHE", hub}, {"TESSALOOP_SPEECH_MODEL", "openai/.."}}, std::nullopt},
        {{{"HF_HUB_CACHE", hub}, {"TESSALOOP_SPEECH_MODEL", "a/b/c"}}, std::nullopt},
        {{{"HF_HUB_CACHE", hub}, {"TESSALOOP_SPEECH_MODEL", ""}}, base},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(whisper::speechModelFolder(lookupIn(c.environment), installed, c.language),
                  c.folder)
            << (c.environment.count("TESSALOOP_SPEECH_MODEL")
                    ? c.environment.at("TESSALOOP_SPEECH_MODEL")
                    : "");
    }
    EXPECT_EQ(whisper::speechModelFolder(lookupIn({{"HF_HUB_CACHE", cache.file("empty")}}),
                                         cache.file("nothing"), "fr"),
              std::nullopt);
    cache.write("installed/whisper-base/config.json", "{}");
    EXPECT_EQ(whisper::speechModelFolder(lookupIn({{"HF_HUB_CACHE", cache.file("empty")}}),
                                         installed, "en"),
              installed + "/whisper-base");
}

TEST(ModelLocation, RevisionMustBeAHash) {
    TemporaryFolder cache;
    cache.write("models--o--m/refs/main", "../../../tmp\n");
    cache.write("models--o--m/snapshots/x/config.json", "{}");
    EXPECT_EQ(whisper::hubSnapshotFolder(cache.path(), "o/m"), std::nullopt);
    EXPECT_FALSE(whisper::isModelName("o"));
    EXPECT_FALSE(whisper::isModelName("/o/m"));
    EXPECT_TRUE(whisper::isModelName("openai/whisper-base.en"));
}

TEST(ModelLanguage, LocalesSpeakTheModelsLanguages) {
    const auto& languages = whisper::multilingualModelLanguages();
    EXPECT_EQ(languages.size(), 99u);
    EXPECT_EQ(languages.at("en"), 50259);
    EXPECT_EQ(languages.at("zh"), 50260);
    EXPECT_EQ(languages.at("su"), 50357);
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"en-us", "en"},  {"zh-cn", "zh"},         {"zh-hant-tw", "zh"},  {"cmn", "zh"},
        {"yue-hk", "zh"}, {"nb-no", "no"},         {"jv", "jw"},          {"fr", "fr"},
        {"haw", "haw"},   {"xx-yy", std::nullopt}, {"tlh", std::nullopt},
    };
    for (const auto& [key, language] : cases) {
        EXPECT_EQ(whisper::modelLanguageOf(key, languages), language) << key;
    }
    EXPECT_EQ(whisper::modelLanguageOf("fr-fr", {{"en", -1}}), std::nullopt);  // English only
    for (const char* key : {"zh-tw", "zh-hk", "zh-mo", "zh-hant", "zh-hant-cn", "yue"}) {
        EXPECT_TRUE(whisper::readsTraditionalChinese(key)) << key;
    }
    for (const char* key : {"zh", "zh-cn", "zh-sg", "zh-hans-hk", "cmn"}) {
        EXPECT_FALSE(whisper::readsTraditionalChinese(key)) << key;
    }
}

class Recognizers : public testing::Test {
  protected:
    platform::SystemClock clock;
    platform::RunLoop loop{clock};
};

TEST_F(Recognizers, WithoutAModelEveryModelLanguageIsSupportedButNotOnDevice) {
    platform::speech::WhisperRecognizerProvider provider(
        [](const std::string&) { return std::optional<std::string>(); }, loop);
    const auto chinese = provider.recognizerFor({"zh_CN.UTF-8"});
    ASSERT_NE(chinese, nullptr);
    EXPECT_EQ(chinese->locale().identifier, "zh-CN");
    EXPECT_FALSE(chinese->supportsOnDeviceRecognition());
    EXPECT_FALSE(chinese->isAvailable());
    EXPECT_FALSE(chinese->loadModel());
    for (const char* identifier : {"xx-YY", "../../etc", " en-US", ""}) {
        EXPECT_EQ(provider.recognizerFor({identifier}), nullptr) << identifier;
    }
}

TEST_F(Recognizers, DamagedModelIsOnDeviceButUnavailable) {
    const std::string model = tiny_models::whisperFolder();
    TemporaryFolder copy;
    for (const char* name : whisper::kModelFileNames) {
        std::filesystem::copy_file(model + "/" + name, copy.file(name));
    }
    // The weights cut in half: every file is there, but the tensors run past the end.
    std::filesystem::resize_file(copy.file("model.safetensors"),
                                 std::filesystem::file_size(copy.file("model.safetensors")) / 2);
    platform::speech::WhisperRecognizerProvider provider(
        [&](const std::string&) { return std::optional(copy.path()); }, loop);
    const auto english = provider.recognizerFor({"en-US"});
    ASSERT_NE(english, nullptr);
    EXPECT_TRUE(english->supportsOnDeviceRecognition());
    EXPECT_TRUE(english->isAvailable());
    EXPECT_FALSE(english->loadModel());
    EXPECT_FALSE(english->isAvailable());
    std::filesystem::remove(copy.file("vocab.json"));
    EXPECT_FALSE(provider.recognizerFor({"en-US"})->isAvailable());  // a file missing
}

// A copy of a model laid out as the hub's cache lays it out (the tiny one), with one byte
// of a weight changed: every structural check passes, the hash does not.
TEST_F(Recognizers, ModelFromTheCacheWithAChangedByteIsRefused) {
    const std::string model = tiny_models::whisperSnapshot();
    TemporaryFolder cache;
    std::filesystem::create_directories(cache.file("snapshot"));
    std::filesystem::create_directories(cache.file("blobs"));
    for (const char* name : whisper::kModelFileNames) {
        const std::string blob = std::filesystem::read_symlink(model + "/" + name).filename();
        std::filesystem::copy_file(model + "/" + name, cache.file("blobs/" + blob));
        std::filesystem::create_symlink("../blobs/" + blob,
                                        cache.file(std::string("snapshot/") + name));
    }
    EXPECT_NE(whisper::readWhisperModel(cache.file("snapshot")), nullptr);
    const std::string weights = cache.file("snapshot/model.safetensors");
    std::fstream file(weights, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(std::filesystem::file_size(weights) / 2));
    file.put('\x5a');
    file.close();
    EXPECT_EQ(whisper::readWhisperModel(cache.file("snapshot")), nullptr);
}

TEST_F(Recognizers, WholeModelLoads) {
    SPEECH_MODEL_OR_SKIP(model, "openai/whisper-tiny");
    platform::speech::WhisperRecognizerProvider provider([&](const std::string&) { return model; },
                                                         loop);
    const auto english = provider.recognizerFor({"EN-us"});
    ASSERT_NE(english, nullptr);
    EXPECT_EQ(english->locale().identifier, "en-US");
    EXPECT_TRUE(english->isAvailable());
    EXPECT_TRUE(english->loadModel());
    EXPECT_TRUE(english->isAvailable());
}

}  // namespace

#include <gtest/gtest.h>

#include <map>

#include "platform/model_hub/hub_cache.h"

namespace platform::model_hub {
namespace {

Environment environmentOf(std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
        const auto found = values.find(name);
        return found != values.end() ? std::optional<std::string>(found->second) : std::nullopt;
    };
}

TEST(HubCacheFolder, FollowsTheHubClientsOrderAndSkipsEmptyValues) {
    const struct {
        std::map<std::string, std::string> environment;
        std::optional<std::string> folder;
    } cases[] = {
        {{{"HF_HUB_CACHE", "/c"}, {"HF_HOME", "/h"}, {"HOME", "/home/u"}}, "/c"},
        {{{"HF_HUB_CACHE", ""}, {"HF_HOME", "/h"}}, "/h/hub"},
        {{{"XDG_CACHE_HOME", "/x"}, {"HOME", "/home/u"}}, "/x/huggingface/hub"},
        {{{"HOME", "/home/u"}}, "/home/u/.cache/huggingface/hub"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hubCacheFolder(environmentOf(c.environment)), c.folder);
    }
}

TEST(HubEndpoint, DefaultsToTheHubAndDropsTrailingSlashes) {
    EXPECT_EQ(hubEndpoint(environmentOf({})), "https://huggingface.co");
    EXPECT_EQ(hubEndpoint(environmentOf({{"HF_ENDPOINT", "http://127.0.0.1:8080//"}})),
              "http://127.0.0.1:8080");
}

TEST(RepositoryNames, OnlyNamesThatStayInsideTheCache) {
    for (const char* good : {"openai/whisper-small", "gpt2", "a.b/c_d-e"}) {
        EXPECT_TRUE(isRepositoryId(good)) << good;
    }
    for (const char* bad : {"", "..", "../x", "a/..", "a/b/c", "a//b", "/a", "a b/c", "a/b\n"}) {
        EXPECT_FALSE(isRepositoryId(bad)) << bad;
    }
    EXPECT_EQ(repositoryFolderName("openai/whisper-small"), "models--openai--whisper-small");
    for (const char* good : {"config.json", "onnx/encoder.onnx"}) {
        EXPECT_TRUE(isRepositoryFile(good)) << good;
    }
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a//b", "a/", "./a"}) {
        EXPECT_FALSE(isRepositoryFile(bad)) << bad;
    }
}

}  // namespace
}  // namespace platform::model_hub

// Where tests find things: the models the set-up downloads into the hub's cache, and a
// temporary folder of their own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engines/speech/model/model_location.h"
#include "platform/speech/locale.h"

namespace platform_speech_test {

// The folder of a model that the set-up downloads (e.g. "openai/whisper-tiny"), or
// nullopt when the cache does not hold it.
inline std::optional<std::string> downloadedModel(const std::string& name) {
    const auto cache = engines::speech::hubCacheFolder(platform::speech::processEnvironment);
    if (!cache) {
        return std::nullopt;
    }
    return engines::speech::hubSnapshotFolder(*cache, name);
}

// Skips the test, saying why, when the model is not there.
#define SPEECH_MODEL_OR_SKIP(variable, name)                                                     \
    const std::optional<std::string> variable = platform_speech_test::downloadedModel(name);     \
    if (!variable) {                                                                             \
        GTEST_SKIP() << name << " is not in the model hub's cache; scripts/setup.sh fetches it"; \
    }

// A fresh folder under /tmp, removed when the object goes.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        char pattern[] = "/tmp/platform-speech-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
        std::ofstream(file(name), std::ios::binary) << bytes;
        return file(name);
    }

  private:
    std::string path_;
};

}  // namespace platform_speech_test

#include "engines/speech/model/model_location.h"

#include <sys/stat.h>

#include "platform/model_hub/hub_cache.h"

namespace engines::speech {

using platform::data_files::EnvironmentLookup;

namespace {

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> nonEmpty(const EnvironmentLookup& environment, const char* name) {
    std::optional<std::string> value = environment(name);
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

// The folder's name without the model folder's name at its end, as it is installed.
std::string lastPart(std::string_view modelName) {
    return std::string(modelName.substr(modelName.find('/') + 1));
}

}  // namespace

bool isModelName(std::string_view name) {
    return name.find('/') != std::string_view::npos && platform::model_hub::isRepositoryId(name);
}

std::optional<std::string> hubSnapshotFolder(const std::string& cacheFolder,
                                             std::string_view modelName) {
    return isModelName(modelName) ? platform::model_hub::snapshotFolder(cacheFolder, modelName)
                                  : std::nullopt;
}

std::vector<std::string_view> defaultModelNames(std::string_view language) {
    if (language == "zh") {
        return {"openai/whisper-small", "openai/whisper-base"};
    }
    return {"openai/whisper-base", "openai/whisper-small"};
}

std::optional<std::string> speechModelFolder(const EnvironmentLookup& environment,
                                             const std::string& installedFolder,
                                             std::string_view language) {
    const std::optional<std::string> cache = hubCacheFolder(environment);
    // A hub name: the download cache, else the folder installed under its name.
    const auto find = [&](std::string_view name) -> std::optional<std::string> {
        if (cache) {
            if (auto snapshot = hubSnapshotFolder(*cache, name)) {
                return snapshot;
            }
        }
        if (installedFolder.empty()) {
            return std::nullopt;
        }
        const std::string installed = installedFolder + "/" + lastPart(name);
        return isFolder(installed) ? std::optional(installed) : std::nullopt;
    };
    if (std::optional<std::string> named = nonEmpty(environment, "TESSALOOP_SPEECH_MODEL")) {
        if (named->front() == '/') {
            return isFolder(*named) ? named : std::nullopt;
        }
        return isModelName(*named) ? find(*named) : std::nullopt;
    }
    for (const std::string_view name : defaultModelNames(language)) {
        if (auto folder = find(name)) {
            return folder;
        }
    }
    return std::nullopt;
}

}  // namespace engines::speech

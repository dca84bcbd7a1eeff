#include "engines/speech/model/model_location.h"

#include <sys/stat.h>

#include <filesystem>

#include "engines/speech/model/mapped_file.h"

namespace engines::speech {

using platform::data_files::EnvironmentLookup;

namespace {

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isNamePart(std::string_view part) {
    if (part.empty() || part == "." || part == "..") {
        return false;
    }
    for (const char c : part) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

bool isRevision(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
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
    const std::size_t slash = name.find('/');
    return slash != std::string_view::npos && isNamePart(name.substr(0, slash)) &&
           isNamePart(name.substr(slash + 1));
}

std::optional<std::string> hubCacheFolder(const EnvironmentLookup& environment) {
    if (auto cache = nonEmpty(environment, "HF_HUB_CACHE")) {
        return cache;
    }
    if (auto home = nonEmpty(environment, "HF_HOME")) {
        return *home + "/hub";
    }
    if (auto cache = nonEmpty(environment, "XDG_CACHE_HOME")) {
        return *cache + "/huggingface/hub";
    }
    if (auto home = nonEmpty(environment, "HOME")) {
        return *home + "/.cache/huggingface/hub";
    }
    return std::nullopt;
}

std::optional<std::string> hubSnapshotFolder(const std::string& cacheFolder,
                                             std::string_view modelName) {
    if (!isModelName(modelName)) {
        return std::nullopt;
    }
    std::string repository = "models--" + std::string(modelName);
    repository.replace(repository.find('/'), 1, "--");
    const std::string root = cacheFolder + "/" + repository;
    std::optional<std::string> revision = readSmallFile(root + "/refs/main", 256);
    if (!revision) {
        return std::nullopt;
    }
    while (!revision->empty() && (revision->back() == '\n' || revision->back() == '\r')) {
        revision->pop_back();
    }
    if (!isRevision(*revision)) {
        return std::nullopt;
    }
    std::string snapshot = root + "/snapshots/" + *revision;
    if (!isFolder(snapshot)) {
        return std::nullopt;
    }
    return snapshot;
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

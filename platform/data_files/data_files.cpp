#include "platform/data_files/data_files.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform::data_files {

std::string installedDataDirectory() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        return {};
    }
    return (exe.parent_path().parent_path() / "share" / "tessaloop").string();
}

std::string installedModelsFolder() {
    const std::string data = installedDataDirectory();
    return data.empty() ? std::string() : data + "/models";
}

std::string userCacheFolder(const EnvironmentLookup& environment) {
    const auto absolute = [](const std::optional<std::string>& v) {
        return v && !v->empty() && v->front() == '/';
    };
    if (const std::optional<std::string> chosen = environment(kCacheFolderVariable)) {
        if (*chosen == "off") {
            return {};
        }
        if (absolute(chosen)) {
            return *chosen;
        }
    }
    if (const std::optional<std::string> cache = environment("XDG_CACHE_HOME"); absolute(cache)) {
        return *cache + "/tessaloop";
    }
    if (const std::optional<std::string> home = environment("HOME"); absolute(home)) {
        return *home + "/.cache/tessaloop";
    }
    return {};
}

std::string pathFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::optional<std::string> processEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace platform::data_files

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

std::string userCacheFolder() {
    if (const char* chosen = std::getenv(kCacheFolderVariable); chosen != nullptr) {
        const std::string value(chosen);
        if (value == "off") {
            return {};
        }
        if (!value.empty() && value.front() == '/') {
            return value;
        }
    }
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') {
        return std::string(cache) + "/tessaloop";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.cache/tessaloop";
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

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

#include "platform/segmentation/model_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/data_files/data_files.h"

namespace platform::segmentation {

std::string modelsDirectory() {
    if (std::string chosen = data_files::pathFromEnvironment(kModelsVariable); !chosen.empty())
        return chosen;
    const std::string data = data_files::installedDataDirectory();
    if (data.empty())
        return {};
    return data + "/models";
}

bool readModelFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
    constexpr std::uintmax_t kLargestModel = 64u << 20;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = path + ": " + (ec ? ec.message() : std::string("no such file"));
        return false;
    }
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kLargestModel) {
        error = path + ": " + (ec ? ec.message() : std::string("file too large"));
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    bytes.resize(static_cast<std::size_t>(size));
    if (!in ||
        !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace platform::segmentation

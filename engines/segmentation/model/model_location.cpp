#include "engines/segmentation/model/model_location.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/data_files/data_files.h"

namespace engines::segmentation {

using platform::Failure;
using platform::Result;
namespace data_files = platform::data_files;

std::string modelsDirectory() {
    if (std::string chosen = data_files::pathFromEnvironment(kModelsVariable); !chosen.empty())
        return chosen;
    return data_files::installedModelsFolder();
}

Result<std::vector<std::uint8_t>> readModelFile(const std::string& path) {
    // The bundled models take 250 kB; what a model may make the tool allocate is bounded
    // by its size (see the model reader).
    constexpr std::uintmax_t kLargestModel = 16u << 20;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return Failure{path + ": " + (ec ? ec.message() : std::string("no such file"))};
    }
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kLargestModel) {
        return Failure{path + ": " + (ec ? ec.message() : std::string("file too large"))};
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!in ||
        !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        return Failure{path + ": " + std::strerror(errno)};
    }
    return bytes;
}

}  // namespace engines::segmentation

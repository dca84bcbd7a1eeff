// Where the segmentation models live: the folder named by TESSALOOP_SEGMENTATION_MODELS,
// else share/tessaloop/models beside the folder that holds the running executable (bin/),
// both in the build tree and when installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::segmentation {

// The models folder for the running executable; empty when it cannot be found.
inline constexpr const char* kModelsVariable = "TESSALOOP_SEGMENTATION_MODELS";
std::string modelsDirectory();

// Reads a whole model file. Returns false and sets `error` when it cannot.
bool readModelFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error);

}  // namespace platform::segmentation

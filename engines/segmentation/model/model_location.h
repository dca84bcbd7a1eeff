// Where the segmentation models live: the folder named by TESSALOOP_SEGMENTATION_MODELS,
// else share/tessaloop/models beside the folder that holds the running executable (bin/),
// both in the build tree and when installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace engines::segmentation {

using platform::Result;

// The models folder for the running executable; empty when it cannot be found.
inline constexpr const char* kModelsVariable = "TESSALOOP_SEGMENTATION_MODELS";
std::string modelsDirectory();

// The bytes of a whole model file; on failure, the path and why it cannot be read.
Result<std::vector<std::uint8_t>> readModelFile(const std::string& path);

}  // namespace engines::segmentation

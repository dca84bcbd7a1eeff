// Reading the 68-point landmark model from the file dlib's shape predictor writes, into
// the packed layout of model_pack.h. Every count read from the file is checked against
// the bytes that remain before anything is allocated for it, so a damaged file is
// refused without a large allocation.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "engines/faces/model/model_pack.h"

namespace engines::faces {

using platform::Failure;

// Appends the landmark section for the serialised model `source` to `out`; a failure
// (one line) when the bytes are not such a model.
std::optional<Failure> appendLandmarkModel(std::span<const char> source, PackWriter& out);

}  // namespace engines::faces

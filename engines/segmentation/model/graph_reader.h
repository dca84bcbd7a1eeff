// Reading a TensorFlow Lite model file into a Graph. The file is a FlatBuffer whose
// root table is the Model; every count read from it is checked against the bytes that
// remain, and everything allocated is paid from a budget proportional to its size.
#pragma once

#include <cstdint>
#include <span>

#include "engines/segmentation/model/model_graph.h"

namespace engines::segmentation {

// Fills `graph` from `file`; throws ModelError for a malformed or unsupported file.
// Returns whether the graph's output is computed by some operator.
bool readGraph(std::span<const std::uint8_t> file, Graph& graph);

}  // namespace engines::segmentation

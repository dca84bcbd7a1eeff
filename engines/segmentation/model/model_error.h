// How the model reader reports a malformed or unsupported file: an exception that
// loadGraph turns into its failure, never one that leaves the engine.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace engines::segmentation {

class ModelError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "[1,2,3]", for messages.
std::string shapeText(const std::vector<int>& shape);

}  // namespace engines::segmentation

// The face models in one flat, position-independent layout: the HOG detector's filters
// and the landmark predictor's cascades. The same bytes are built in memory from the
// models' sources and kept, memory-mapped, as the packed copy in the user's cache; a
// view points into them without copying. Reading a view checks every count and index
// against the bytes that hold it, so damaged bytes are refused, never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace engines::faces {

using platform::Result;

// One split of a regression tree: the walk goes to the left child (2i + 1) when
// feature[first] − feature[second] > threshold, else to the right child (2i + 2).
struct TreeSplit {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    float threshold = 0;
};

// The most cascades a landmark model may have, in the published model and in a pack.
inline constexpr std::uint32_t kMaxCascadeLevels = 64;

// One cascade of the landmark predictor.
struct CascadeLevel {
    std::uint32_t treeCount = 0;
    std::uint32_t pixelCount = 0;            // feature pixels
    const TreeSplit* splits = nullptr;       // treeCount × splitsPerTree, level order
    const float* leaves = nullptr;           // treeCount × leavesPerTree × valuesPerLeaf
    const std::uint32_t* anchors = nullptr;  // pixelCount landmark indices
    const float* deltas = nullptr;           // pixelCount × (dx, dy), in the mean shape
};

struct LandmarkModelView {
    std::uint32_t pointCount = 0;         // 68
    std::uint32_t splitsPerTree = 0;      // every tree is full: a power of two of leaves
    const float* initialShape = nullptr;  // pointCount × (x, y), normalised to the box
    std::vector<CascadeLevel> levels;

    std::uint32_t leavesPerTree() const { return splitsPerTree + 1; }
    std::uint32_t valuesPerLeaf() const { return 2 * pointCount; }
};

// One HOG feature plane of a filter: the full rows × cols filter and its separable
// approximation (count row and column vectors).
struct FilterPlane {
    const float* filter = nullptr;  // rows × cols
    std::uint32_t separableCount = 0;
    const float* rowFilters = nullptr;  // separableCount × cols
    const float* colFilters = nullptr;  // separableCount × rows
};

struct HogFilterView {
    double threshold = 0;  // a window scores (response − threshold)
    std::vector<FilterPlane> planes;
};

struct HogDetectorView {
    std::uint32_t cellSize = 0;    // pixels per HOG cell
    std::uint32_t windowRows = 0;  // filter size in cells, padding included
    std::uint32_t windowCols = 0;
    std::uint32_t boxRows = 0;  // the detection box in cells
    std::uint32_t boxCols = 0;
    std::uint32_t minLevelWidth = 0;  // the pyramid's smallest level, pixels
    std::uint32_t minLevelHeight = 0;
    double overlapIou = 0;  // non-maximum suppression
    double overlapCovered = 0;
    std::vector<HogFilterView> filters;
};

inline constexpr std::uint32_t kHogPlanes = 31;  // dlib's fhog features per cell

struct FaceModelsView {
    HogDetectorView detector;
    LandmarkModelView landmarks;
};

// Appends values to a payload, each array aligned to its element size (and leaves to a
// cache line) from the payload's start.
class PackWriter {
  public:
    void u32(std::uint32_t value) { append(&value, 1); }
    void f64(double value) { append(&value, 1); }
    template <typename T>
    void append(const T* values, std::size_t count) {
        align(alignof(T));
        const auto* bytes = reinterpret_cast<const std::byte*>(values);
        bytes_.insert(bytes_.end(), bytes, bytes + count * sizeof(T));
    }
    void align(std::size_t boundary) {
        while (bytes_.size() % boundary != 0) {
            bytes_.push_back(std::byte{0});
        }
    }
    std::vector<std::byte>& bytes() { return bytes_; }

  private:
    std::vector<std::byte> bytes_;
};

inline constexpr std::size_t kLeafAlignment = 64;

// The view of a payload whose first byte is aligned to at least 16 bytes; a failure that
// says what is wrong when any count, size or index does not fit the bytes or the models.
Result<FaceModelsView> viewFaceModels(std::span<const std::byte> payload);

}  // namespace engines::faces

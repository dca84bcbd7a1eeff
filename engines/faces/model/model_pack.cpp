#include "engines/faces/model/model_pack.h"

#include <cmath>
#include <cstring>

namespace engines::faces {

using platform::Failure;
using platform::Result;

namespace {

// Limits well above the stock models that keep every product below in range.
constexpr std::uint32_t kMaxCells = 64;
constexpr std::uint32_t kMaxFilters = 16;
constexpr std::uint32_t kMaxSplitsPerTree = (1u << 12) - 1;

// Reads a payload front to back; every read checks the bytes that remain first.
class Cursor {
  public:
    explicit Cursor(std::span<const std::byte> bytes) : bytes_(bytes) {}

    template <typename T>
    const T* take(std::size_t count) {
        if (!align(alignof(T))) {
            return nullptr;
        }
        if (count > (bytes_.size() - position_) / sizeof(T)) {
            failed_ = true;
            return nullptr;
        }
        const T* out = reinterpret_cast<const T*>(bytes_.data() + position_);
        position_ += count * sizeof(T);
        return out;
    }
    std::uint32_t u32() {
        const std::uint32_t* p = take<std::uint32_t>(1);
        return p != nullptr ? *p : 0;
    }
    double f64() {
        const double* p = take<double>(1);
        return p != nullptr ? *p : 0;
    }
    bool align(std::size_t boundary) {
        const std::size_t aligned = (position_ + boundary - 1) / boundary * boundary;
        if (failed_ || aligned > bytes_.size()) {
            failed_ = true;
            return false;
        }
        position_ = aligned;
        return true;
    }
    bool failed() const { return failed_; }
    bool atEnd() const { return position_ == bytes_.size(); }

  private:
    std::span<const std::byte> bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

bool readDetector(Cursor& in, HogDetectorView& d, std::string& error) {
    d.cellSize = in.u32();
    d.windowRows = in.u32();
    d.windowCols = in.u32();
    d.boxRows = in.u32();
    d.boxCols = in.u32();
    d.minLevelWidth = in.u32();
    d.minLevelHeight = in.u32();
    d.overlapIou = in.f64();
    d.overlapCovered = in.f64();
    const std::uint32_t filterCount = in.u32();
    if (in.failed() || d.cellSize == 0 || d.cellSize > kMaxCells || d.windowRows == 0 ||
        d.windowRows > kMaxCells || d.windowCols == 0 || d.windowCols > kMaxCells ||
        d.boxRows == 0 || d.boxRows > d.windowRows || d.boxCols == 0 || d.boxCols > d.windowCols ||
        d.minLevelWidth == 0 || d.minLevelHeight == 0 || filterCount == 0 ||
        filterCount > kMaxFilters) {
        error = "the face detector's description is damaged";
        return false;
    }
    for (std::uint32_t f = 0; f < filterCount; ++f) {
        HogFilterView filter;
        filter.threshold = in.f64();
        const std::uint32_t planes = in.u32();
        const std::uint32_t rows = in.u32();
        const std::uint32_t cols = in.u32();
        if (in.failed() || planes != kHogPlanes || rows != d.windowRows || cols != d.windowCols ||
            !std::isfinite(filter.threshold)) {
            error = "a face detector filter is damaged";
            return false;
        }
        for (std::uint32_t p = 0; p < planes; ++p) {
            FilterPlane plane;
            plane.filter = in.take<float>(static_cast<std::size_t>(rows) * cols);
            plane.separableCount = in.u32();
            if (in.failed() || plane.separableCount > std::min(rows, cols)) {
                error = "a face detector filter is damaged";
                return false;
            }
            plane.rowFilters =
                in.take<float>(static_cast<std::size_t>(plane.separableCount) * cols);
            plane.colFilters =
                in.take<float>(static_cast<std::size_t>(plane.separableCount) * rows);
            filter.planes.push_back(plane);
        }
        d.filters.push_back(std::move(filter));
    }
    if (in.failed()) {
        error = "a face detector filter is cut short";
        return false;
    }
    return true;
}

bool readLandmarks(Cursor& in, LandmarkModelView& m, std::string& error) {
    m.pointCount = in.u32();
    const std::uint32_t levelCount = in.u32();
    m.splitsPerTree = in.u32();
    const std::uint32_t leaves = m.splitsPerTree + 1;
    if (in.failed() || m.pointCount != 68 || levelCount == 0 || levelCount > kMaxCascadeLevels ||
        m.splitsPerTree > kMaxSplitsPerTree || (leaves & (leaves - 1)) != 0) {
        error = "not a 68-point landmark model";
        return false;
    }
    m.initialShape = in.take<float>(m.valuesPerLeaf());
    if (m.initialShape == nullptr) {
        error = "the landmark model is cut short";
        return false;
    }
    for (std::uint32_t i = 0; i < m.valuesPerLeaf(); ++i) {
        if (!std::isfinite(m.initialShape[i])) {
            error = "the landmark model's mean shape is damaged";
            return false;
        }
    }
    m.levels.resize(levelCount);
    for (CascadeLevel& level : m.levels) {
        level.treeCount = in.u32();
        level.splits =
            in.take<TreeSplit>(static_cast<std::size_t>(level.treeCount) * m.splitsPerTree);
        in.align(kLeafAlignment);
        level.leaves =
            in.take<float>(static_cast<std::size_t>(level.treeCount) * leaves * m.valuesPerLeaf());
    }
    for (CascadeLevel& level : m.levels) {
        level.pixelCount = in.u32();
        level.anchors = in.take<std::uint32_t>(level.pixelCount);
        level.deltas = in.take<float>(static_cast<std::size_t>(level.pixelCount) * 2);
    }
    if (in.failed()) {
        error = "the landmark model is cut short";
        return false;
    }
    for (const CascadeLevel& level : m.levels) {
        for (std::uint32_t i = 0; i < level.pixelCount; ++i) {
            if (level.anchors[i] >= m.pointCount) {
                error = "a landmark model anchor is out of range";
                return false;
            }
        }
        const std::size_t splits = static_cast<std::size_t>(level.treeCount) * m.splitsPerTree;
        for (std::size_t i = 0; i < splits; ++i) {
            if (level.splits[i].first >= level.pixelCount ||
                level.splits[i].second >= level.pixelCount) {
                error = "a landmark model split is out of range";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

Result<FaceModelsView> viewFaceModels(std::span<const std::byte> payload) {
    if (reinterpret_cast<std::uintptr_t>(payload.data()) % 16 != 0) {
        return Failure{"the face models are not aligned"};
    }
    Cursor in(payload);
    FaceModelsView view;
    std::string error;
    if (!readDetector(in, view.detector, error) || !readLandmarks(in, view.landmarks, error)) {
        return Failure{std::move(error)};
    }
    if (!in.atEnd()) {
        return Failure{"the face models are followed by stray bytes"};
    }
    return view;
}

}  // namespace engines::faces

// Tensors stored in the safetensors format: an 8-byte little-endian header length, a
// JSON header naming each tensor's type, shape and byte range, then the data. Every
// range is checked against the file before anything is read through it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engines/speech/model/mapped_file.h"
#include "engines/speech/ops/weight_matrix.h"
#include "engines/speech/ops/worker_pool.h"

namespace engines::speech {

enum class TensorType { f32, f16, bf16 };

struct TensorInfo {
    TensorType type = TensorType::f32;
    std::vector<std::int64_t> shape;
    std::span<const std::uint8_t> bytes;  // inside the mapped file

    std::int64_t elementCount() const;
};

// A tensor's elements as floats, either inside the mapped file or in `owned`.
struct FloatTensor {
    const float* data = nullptr;
    std::size_t size = 0;
    std::vector<float> owned;

    FloatTensor() = default;
    FloatTensor(FloatTensor&& other) noexcept { *this = std::move(other); }
    FloatTensor& operator=(FloatTensor&& other) noexcept {
        const bool wasOwned = other.data == other.owned.data();
        owned = std::move(other.owned);
        data = wasOwned ? owned.data() : other.data;
        size = other.size;
        return *this;
    }
    FloatTensor(const FloatTensor&) = delete;
    FloatTensor& operator=(const FloatTensor&) = delete;
};

// How weight matrices are kept: as the file stores them (32-bit floats or 16-bit halves,
// read in place), or in 8 bits with a scale per block (see weight_matrix.h).
enum class WeightPrecision { asStored, eightBit };

// A weight matrix, either inside the mapped file or in storage of its own.
struct MatrixTensor {
    WeightMatrix matrix;
    // Own storage (moving a vector keeps its elements where they are).
    std::vector<std::int8_t> quants;
    std::vector<float> scales, floats;
};

class SafetensorsFile {
  public:
    // Maps and checks `path`; nullopt when the file is missing, truncated or damaged:
    // a header that is not valid JSON, an unknown type, a range outside the data or one
    // whose size disagrees with the shape, or two tensors that overlap.
    static std::optional<SafetensorsFile> open(const std::string& path);

    // The whole file as mapped.
    std::span<const std::uint8_t> fileBytes() const { return file_.bytes(); }
    // The file's identity when it was mapped.
    const FileIdentity& fileIdentity() const { return file_.identity(); }
    // The mapped file itself.
    const MappedFile& mappedFile() const { return file_; }

    // Whether every element of every tensor is a finite number: a damaged weight that
    // became infinite or NaN would silence the network rather than fail it.
    bool allFinite() const;

    // The tensor named `name`, or null.
    const TensorInfo* find(const std::string& name) const;

    // The tensor's elements as floats: read in place when stored as aligned 32-bit
    // floats, else converted into storage of its own; `throughFile` always into storage
    // of its own, read from the file rather than through the mapping. Nullopt when the
    // tensor is absent or its shape differs from `shape`. In place, it lives as long as
    // this file.
    std::optional<FloatTensor> floats(const std::string& name,
                                      const std::vector<std::int64_t>& shape,
                                      bool throughFile = false) const;

    // The tensor as a matrix of shape[0] rows (the rest of `shape` makes the columns).
    // `asStored`: read in place when stored as aligned 32-bit floats or 16-bit halves,
    // else converted to floats. `eightBit`: read from the file rather than through the
    // mapping (so that the stored form takes no memory), a tensor whose rows are whole
    // blocks quantised unless `quantise` is false, any other kept as floats of its own.
    // Nullopt when the tensor is absent, of another shape, or holds a value that is no
    // finite number. With a `pool`, its threads read and quantise a share of the rows each.
    std::optional<MatrixTensor> matrix(const std::string& name,
                                       const std::vector<std::int64_t>& shape,
                                       WeightPrecision precision, bool quantise = true,
                                       WorkerPool* pool = nullptr) const;

    // Whether every element of the tensor is a finite number.
    static bool isFinite(const TensorInfo& info);

  private:
    SafetensorsFile(MappedFile file, std::map<std::string, TensorInfo> tensors)
        : file_(std::move(file)), tensors_(std::move(tensors)) {}

    MappedFile file_;
    std::map<std::string, TensorInfo> tensors_;
};

// Parses a safetensors header and checks every entry against `dataSize`, the bytes that
// follow the header. Exposed for tests; nullopt when anything is out of order.
std::optional<std::map<std::string, TensorInfo>> parseSafetensorsHeader(
    std::span<const std::uint8_t> file);

}  // namespace engines::speech

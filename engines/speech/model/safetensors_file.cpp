#include "engines/speech/model/safetensors_file.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/json.h"
#include "engines/speech/ops/reduced_kernels.h"

namespace engines::speech {

namespace {

// Headers of real models are tens of kilobytes; anything past this is damage.
constexpr std::uint64_t kMaxHeaderBytes = 100 * 1024 * 1024;

// The stretch of a stored tensor read and quantised at a time.
constexpr std::size_t kQuantisedStretchBytes = 1 << 20;
// A stored tensor at least this large is shared out over the loading threads, if any.
constexpr std::size_t kSharedQuantisingBytes = 64 << 10;

std::optional<TensorType> typeNamed(const std::string& name) {
    if (name == "F32") {
        return TensorType::f32;
    }
    if (name == "F16") {
        return TensorType::f16;
    }
    if (name == "BF16") {
        return TensorType::bf16;
    }
    return std::nullopt;
}

std::uint64_t bytesPerElement(TensorType type) {
    return type == TensorType::f32 ? 4 : 2;
}

// A non-negative integer that a JSON number holds exactly.
std::optional<std::uint64_t> count(const common::json::Value& value) {
    if (const std::int64_t* integer = value.asInteger()) {
        if (*integer >= 0) {
            return static_cast<std::uint64_t>(*integer);
        }
    }
    return std::nullopt;
}

std::uint16_t readUint16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace

std::int64_t TensorInfo::elementCount() const {
    std::int64_t elements = 1;
    for (const std::int64_t dimension : shape) {
        elements *= dimension;
    }
    return elements;
}

std::optional<std::map<std::string, TensorInfo>> parseSafetensorsHeader(
    std::span<const std::uint8_t> file) {
    if (file.size() < 8) {
        return std::nullopt;
    }
    std::uint64_t headerBytes = 0;
    for (int i = 7; i >= 0; --i) {
        headerBytes = (headerBytes << 8) | file[static_cast<std::size_t>(i)];
    }
    if (headerBytes > kMaxHeaderBytes || headerBytes > file.size() - 8) {
        return std::nullopt;
    }
    const std::string_view headerText(reinterpret_cast<const char*>(file.data() + 8),
                                      static_cast<std::size_t>(headerBytes));
    const std::optional<common::json::Value> header = common::json::readDocument(headerText);
    if (!header || !header->isObject()) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> data = file.subspan(8 + headerBytes);

    std::map<std::string, TensorInfo> tensors;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& [name, entry] : *header->asObject()) {
        if (name == "__metadata__") {
            continue;
        }
        const common::json::Value* dtype = entry.find("dtype");
        const common::json::Value* shape = entry.find("shape");
        const common::json::Value* offsets = entry.find("data_offsets");
        if (dtype == nullptr || !dtype->isString() || shape == nullptr || !shape->isArray() ||
            offsets == nullptr || !offsets->isArray() || offsets->asArray()->size() != 2) {
            return std::nullopt;
        }
        const std::optional<TensorType> type = typeNamed(*dtype->asString());
        const std::optional<std::uint64_t> begin = count((*offsets->asArray())[0]);
        const std::optional<std::uint64_t> end = count((*offsets->asArray())[1]);
        if (!type || !begin || !end || *begin > *end || *end > data.size()) {
            return std::nullopt;
        }
        TensorInfo info;
        info.type = *type;
        // The element count may not overflow on its way to the byte count it must match.
        std::uint64_t bytes = bytesPerElement(*type);
        for (const common::json::Value& dimension : *shape->asArray()) {
            const std::optional<std::uint64_t> extent = count(dimension);
            if (!extent || (*extent != 0 && bytes > data.size() / *extent)) {
                return std::nullopt;
            }
            bytes *= *extent;
            info.shape.push_back(static_cast<std::int64_t>(*extent));
        }
        if (bytes != *end - *begin) {
            return std::nullopt;
        }
        info.bytes = data.subspan(*begin, *end - *begin);
        ranges.emplace_back(*begin, *end);
        tensors.emplace(name, std::move(info));
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) {
            return std::nullopt;
        }
    }
    return tensors;
}

std::optional<SafetensorsFile> SafetensorsFile::open(const std::string& path) {
    std::optional<MappedFile> file = MappedFile::open(path);
    if (!file) {
        return std::nullopt;
    }
    std::optional<std::map<std::string, TensorInfo>> tensors =
        parseSafetensorsHeader(file->bytes());
    if (!tensors) {
        return std::nullopt;
    }
    return SafetensorsFile(std::move(*file), std::move(*tensors));
}

bool SafetensorsFile::isFinite(const TensorInfo& info) {
    const std::uint8_t* bytes = info.bytes.data();
    const std::size_t count = static_cast<std::size_t>(info.elementCount());
    if (info.type == TensorType::f32) {
        // An exponent of all ones is an infinity or a NaN.
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, bytes + 4 * i, 4);
            if ((bits & 0x7f800000u) == 0x7f800000u) {
                return false;
            }
        }
        return true;
    }
    const std::uint16_t exponent = info.type == TensorType::f16 ? 0x7c00 : 0x7f80;
    for (std::size_t i = 0; i < count; ++i) {
        if ((readUint16(bytes + 2 * i) & exponent) == exponent) {
            return false;
        }
    }
    return true;
}

bool SafetensorsFile::allFinite() const {
    for (const auto& [name, info] : tensors_) {
        if (!isFinite(info)) {
            return false;
        }
    }
    return true;
}

const TensorInfo* SafetensorsFile::find(const std::string& name) const {
    const auto found = tensors_.find(name);
    return found == tensors_.end() ? nullptr : &found->second;
}

std::optional<FloatTensor> SafetensorsFile::floats(const std::string& name,
                                                   const std::vector<std::int64_t>& shape,
                                                   bool throughFile) const {
    const TensorInfo* info = find(name);
    if (info == nullptr || info->shape != shape) {
        return std::nullopt;
    }
    FloatTensor tensor;
    tensor.size = static_cast<std::size_t>(info->elementCount());
    const std::uint8_t* bytes = info->bytes.data();
    std::vector<std::uint8_t> copied;
    if (throughFile) {
        copied.resize(info->bytes.size());
        if (!file_.copy(info->bytes, copied.data())) {
            return std::nullopt;
        }
        bytes = copied.data();
    }
    if (info->type == TensorType::f32) {
        if (!throughFile && reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) {
            tensor.data = reinterpret_cast<const float*>(bytes);
            return tensor;
        }
        tensor.owned.resize(tensor.size);
        std::memcpy(tensor.owned.data(), bytes, tensor.size * sizeof(float));
    } else {
        tensor.owned.resize(tensor.size);
        for (std::size_t i = 0; i < tensor.size; ++i) {
            const std::uint16_t half = readUint16(bytes + 2 * i);
            tensor.owned[i] = info->type == TensorType::f16
                                  ? halfToFloat(half)
                                  : std::bit_cast<float>(static_cast<std::uint32_t>(half) << 16);
        }
    }
    tensor.data = tensor.owned.data();
    return tensor;
}

std::optional<MatrixTensor> SafetensorsFile::matrix(const std::string& name,
                                                    const std::vector<std::int64_t>& shape,
                                                    WeightPrecision precision, bool quantise,
                                                    WorkerPool* pool) const {
    const TensorInfo* info = find(name);
    if (info == nullptr || info->shape != shape || shape.empty()) {
        return std::nullopt;
    }
    const std::int64_t rows = shape[0];
    const std::int64_t cols = rows == 0 ? 0 : info->elementCount() / rows;
    if (rows <= 0 || cols <= 0 || rows > std::numeric_limits<int>::max() ||
        cols > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    MatrixTensor tensor;
    WeightMatrix& m = tensor.matrix;
    m.rows = static_cast<int>(rows);
    m.cols = static_cast<int>(cols);
    const std::uint8_t* bytes = info->bytes.data();
    const auto address = reinterpret_cast<std::uintptr_t>(bytes);
    const bool stored32 = info->type == TensorType::f32 && address % alignof(float) == 0;
    const bool stored16 = info->type == TensorType::f16 && address % alignof(std::uint16_t) == 0;
    if (precision == WeightPrecision::eightBit && quantise && cols % kEightBitBlock == 0 &&
        (stored32 || stored16)) {
        const auto count = static_cast<std::size_t>(rows * cols);
        tensor.quants.resize(count);
        tensor.scales.resize(count / kEightBitBlock);
        // A few rows at a time, read from the file into a small buffer rather than through
        // the mapping, so that the stored tensor never takes memory beside its 8-bit form.
        const WeightFormat from = stored32 ? WeightFormat::f32 : WeightFormat::f16;
        const std::size_t rowBytes = static_cast<std::size_t>(cols) * (stored32 ? 4 : 2);
        const std::size_t stretch = std::max<std::size_t>(1, kQuantisedStretchBytes / rowBytes);
        const auto allRows = static_cast<std::size_t>(rows);
        // With a pool, each thread takes an equal share of the rows of any tensor worth it.
        const std::size_t parts = pool != nullptr && allRows * rowBytes >= kSharedQuantisingBytes
                                      ? std::min(static_cast<std::size_t>(pool->threads()), allRows)
                                      : 1;
        // One buffer per part, made here so that the pool's threads allocate nothing.
        const std::size_t bufferRows = std::min(stretch, (allRows + parts - 1) / parts);
        std::vector<std::vector<float>> buffers(
            parts, std::vector<float>((bufferRows * rowBytes + sizeof(float) - 1) / sizeof(float)));
        std::atomic<bool> ok{true};
        // Part `part` of `parts`: its share of the rows, read and quantised a stretch at a time.
        const auto quantisePart = [&](std::size_t part, std::size_t) {
            std::vector<float>& buffer = buffers[part];
            const std::size_t end = allRows * (part + 1) / parts;
            for (std::size_t row = allRows * part / parts;
                 row < end && ok.load(std::memory_order_relaxed); row += bufferRows) {
                const std::size_t count = std::min(bufferRows, end - row);
                const std::size_t first = row * static_cast<std::size_t>(cols);
                if (!file_.copy(info->bytes.subspan(row * rowBytes, count * rowBytes),
                                buffer.data()) ||
                    !quantiseRows(from, buffer.data(), count, m.cols, tensor.quants.data() + first,
                                  tensor.scales.data() + first / kEightBitBlock)) {
                    ok.store(false, std::memory_order_relaxed);
                }
            }
        };
        if (parts > 1 && static_cast<int>(parts) == pool->threads()) {
            // As many parts as threads: each thread is handed one, [part, part + 1).
            pool->forEachPart(parts, quantisePart);
        } else {
            for (std::size_t part = 0; part < parts; ++part) {
                quantisePart(part, part + 1);
            }
        }
        if (!ok.load()) {
            return std::nullopt;
        }
        m.format = WeightFormat::q8;
        m.values = tensor.quants.data();
        m.scales = tensor.scales.data();
        return tensor;
    }
    if (precision == WeightPrecision::eightBit) {
        // Kept as floats of its own, read through the file like the quantised tensors.
        std::optional<FloatTensor> floats = this->floats(name, shape, true);
        if (!floats || !std::all_of(floats->data, floats->data + floats->size,
                                    [](float value) { return std::isfinite(value); })) {
            return std::nullopt;
        }
        tensor.floats = std::move(floats->owned);
        m.format = WeightFormat::f32;
        m.values = tensor.floats.data();
        return tensor;
    }
    if (!isFinite(*info)) {
        return std::nullopt;
    }
    if (stored32 || stored16) {
        m.format = stored32 ? WeightFormat::f32 : WeightFormat::f16;
        m.values = bytes;
        return tensor;
    }
    std::optional<FloatTensor> floats = this->floats(name, shape);
    if (!floats) {
        return std::nullopt;
    }
    tensor.floats.assign(floats->data, floats->data + floats->size);
    m.format = WeightFormat::f32;
    m.values = tensor.floats.data();
    return tensor;
}

}  // namespace engines::speech

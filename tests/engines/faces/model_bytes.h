// The tiny generated landmark model's bytes (tests/tiny-models), and where its first
// counts sit in them, for tests that damage a copy of it or pack it.
#pragma once

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/tiny-models/tiny_models.h"

namespace platform_faces_test {

inline const std::string& modelBytes() {
    static const std::string bytes = [] {
        std::ifstream in(tiny_models::landmarkModel(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

// dlib writes an integer as a length byte (low bits; the top bit for the sign) and that
// many little-endian bytes; a float as two integers.
inline std::size_t afterInteger(const std::string& bytes, std::size_t at) {
    return at + 1 + (static_cast<unsigned char>(bytes[at]) & 0x0F);
}
inline std::size_t afterIntegers(const std::string& bytes, std::size_t at, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        at = afterInteger(bytes, at);
    }
    return at;
}

// Offsets of the model's first counts: the version, the mean shape's two sizes and 136
// floats, then the cascade count, the first cascade's tree count, the first tree's
// split count, its 15 splits (two indices and a float each), its leaf count and the
// first leaf's row count.
struct ModelOffsets {
    std::size_t cascadeCount;
    std::size_t treeCount;
    std::size_t splitCount;
    std::size_t firstSplit;
    std::size_t leafCount;
    std::size_t leafRows;
};

inline ModelOffsets modelOffsets() {
    const std::string& b = modelBytes();
    ModelOffsets o{};
    o.cascadeCount = afterIntegers(b, 0, 3 + 2 * 136);
    o.treeCount = afterInteger(b, o.cascadeCount);
    o.splitCount = afterInteger(b, o.treeCount);
    o.firstSplit = afterInteger(b, o.splitCount);
    o.leafCount = afterIntegers(b, o.firstSplit, 15 * 4);
    o.leafRows = afterInteger(b, o.leafCount);
    return o;
}

// `bytes` with the integer at `at` replaced by `value` (positive).
inline std::string withInteger(const std::string& bytes, std::size_t at, unsigned long long value) {
    std::string packed(1, '\0');
    while (value != 0) {
        packed += static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    packed[0] = static_cast<char>(packed.size() - 1);
    return bytes.substr(0, at) + packed + bytes.substr(afterInteger(bytes, at));
}

// A count that a reader allocating before it checks would turn into gigabytes.
inline constexpr unsigned long long kLargeCount = 100'000'000;

}  // namespace platform_faces_test

// Test helpers: the bundled models' bytes, and where the length fields of a TensorFlow
// Lite model file lie, found by walking its FlatBuffer tables with a few lines of code
// of their own (not the reader under test).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform_segmentation_test {

inline std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A vector length field: its position, and which table field it counts ("unused buffer
// data" for the data of a buffer that no tensor names, which a reader need not read).
struct LengthField {
    std::size_t pos;
    std::string what;
};

class ModelLayout {
  public:
    explicit ModelLayout(const std::vector<std::uint8_t>& bytes) : b_(bytes) {
        const std::size_t model = u32(0);
        // Model: 1 operator codes, 2 subgraphs, 4 buffers.
        for (std::size_t code : tables(model, 1, "operator codes"))
            vector(code, 1, "custom code");
        for (std::size_t subgraph : tables(model, 2, "subgraphs")) {
            // SubGraph: 0 tensors, 1 inputs, 2 outputs, 3 operators.
            for (std::size_t tensor : tables(subgraph, 0, "tensors")) {
                vector(tensor, 0, "tensor shape");
                vector(tensor, 3, "tensor name");
                if (std::size_t buffer = fieldPos(tensor, 2))
                    namedBuffers_.insert(u32(buffer));
            }
            vector(subgraph, 1, "subgraph inputs");
            vector(subgraph, 2, "subgraph outputs");
            for (std::size_t op : tables(subgraph, 3, "operators")) {
                vector(op, 1, "operator inputs");
                vector(op, 2, "operator outputs");
                vector(op, 5, "custom options");
            }
        }
        const auto buffers = tables(model, 4, "buffers");
        for (std::uint32_t i = 0; i < buffers.size(); ++i) {
            std::size_t data = vector(
                buffers[i], 0, namedBuffers_.count(i) ? "buffer data" : "unused buffer data");
            if (data != 0 && u32(data) > 0)
                payloads_.emplace_back(data + 4, data + 4 + u32(data));
        }
    }

    const std::vector<LengthField>& lengths() const { return lengths_; }
    // Whether `pos` lies inside a buffer's data (weights, not structure).
    bool inPayload(std::size_t pos) const {
        for (auto [begin, end] : payloads_) {
            if (pos >= begin && pos < end)
                return true;
        }
        return false;
    }
    // The first length field counting `what`.
    std::size_t first(const std::string& what) const {
        for (const LengthField& f : lengths_) {
            if (f.what == what)
                return f.pos;
        }
        return 0;
    }

  private:
    std::uint32_t u32(std::size_t pos) const {
        std::uint32_t v;
        std::memcpy(&v, b_.data() + pos, 4);
        return v;
    }
    std::uint16_t u16(std::size_t pos) const {
        std::uint16_t v;
        std::memcpy(&v, b_.data() + pos, 2);
        return v;
    }
    // Where field `field` of the table at `table` lies, or 0 when it is absent.
    std::size_t fieldPos(std::size_t table, int field) const {
        std::int32_t back;
        std::memcpy(&back, b_.data() + table, 4);
        const std::size_t vtable = table - back;
        const std::size_t entry = 4 + 2 * static_cast<std::size_t>(field);
        if (entry + 2 > u16(vtable))
            return 0;
        const std::uint16_t offset = u16(vtable + entry);
        return offset == 0 ? 0 : table + offset;
    }
    // The vector that field `field` names (its length field), recorded; 0 when absent.
    std::size_t vector(std::size_t table, int field, const std::string& what) {
        const std::size_t at = fieldPos(table, field);
        if (at == 0)
            return 0;
        const std::size_t vec = at + u32(at);
        lengths_.push_back({vec, what});
        return vec;
    }
    // The tables of the vector that field `field` names.
    std::vector<std::size_t> tables(std::size_t table, int field, const std::string& what) {
        std::vector<std::size_t> out;
        const std::size_t vec = vector(table, field, what);
        if (vec == 0)
            return out;
        for (std::uint32_t i = 0; i < u32(vec); ++i) {
            const std::size_t slot = vec + 4 + 4 * std::size_t{i};
            out.push_back(slot + u32(slot));
        }
        return out;
    }

    const std::vector<std::uint8_t>& b_;
    std::vector<LengthField> lengths_;
    std::vector<std::pair<std::size_t, std::size_t>> payloads_;
    std::set<std::uint32_t> namedBuffers_;
};

// `bytes` with the 32-bit field at `pos` set to `value`.
inline std::vector<std::uint8_t> withField(std::vector<std::uint8_t> bytes, std::size_t pos,
                                           std::uint32_t value) {
    std::memcpy(bytes.data() + pos, &value, 4);
    return bytes;
}

}  // namespace platform_segmentation_test

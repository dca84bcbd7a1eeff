// Bounds-checked reading of a FlatBuffer: tables found through their vtables, and
// vectors, strings and sub-tables found through 32-bit offsets. Every read checks the
// buffer's limits and throws FlatBufferError on a malformed file; callers catch it at
// their own boundary.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace engines::segmentation::flatbuffer {

class FlatBufferError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Buffer {
  public:
    explicit Buffer(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    const std::uint8_t* at(std::size_t pos, std::size_t length) const {
        if (pos > bytes_.size() || length > bytes_.size() - pos) {
            throw FlatBufferError("offset outside the file");
        }
        return bytes_.data() + pos;
    }
    template <typename T>
    T read(std::size_t pos) const {
        T value;
        std::memcpy(&value, at(pos, sizeof(T)), sizeof(T));  // files are little-endian
        return value;
    }

  private:
    std::span<const std::uint8_t> bytes_;
};

class Vector;

// A table: its position and the vtable that names where each field lives.
class Table {
  public:
    Table() = default;
    Table(const Buffer* buffer, std::size_t pos);

    bool valid() const { return buffer_ != nullptr; }
    bool has(int field) const { return fieldPos(field) != 0; }

    template <typename T>
    T scalar(int field, T fallback) const {
        std::size_t p = fieldPos(field);
        return p == 0 ? fallback : buffer_->read<T>(p);
    }
    Table table(int field) const;    // invalid Table when absent
    Vector vector(int field) const;  // empty vector when absent
    std::string string(int field) const;

  private:
    std::size_t fieldPos(int field) const;  // 0 when the field is absent
    std::size_t indirect(std::size_t pos) const;

    const Buffer* buffer_ = nullptr;
    std::size_t pos_ = 0;
    std::size_t vtable_ = 0;
    std::uint16_t vtableSize_ = 0;
};

// A vector: element count and the position of the first element. The count is checked
// against the bytes that follow it: at least one byte an element.
class Vector {
  public:
    Vector() = default;
    Vector(const Buffer* buffer, std::size_t pos);

    std::uint32_t size() const { return size_; }
    // The element count, checked to fit in the file at `elementBytes` bytes an element:
    // what a reader may allocate for the elements before it reads them.
    std::uint32_t checkedSize(std::size_t elementBytes) const;
    template <typename T>
    T scalar(std::uint32_t i) const {
        check(i);
        return buffer_->read<T>(data_ + std::size_t{i} * sizeof(T));
    }
    Table table(std::uint32_t i) const;
    // The raw bytes of a vector of bytes.
    std::span<const std::uint8_t> bytes() const;

  private:
    void check(std::uint32_t i) const {
        if (i >= size_)
            throw FlatBufferError("vector index out of range");
    }

    const Buffer* buffer_ = nullptr;
    std::size_t data_ = 0;
    std::uint32_t size_ = 0;
};

// The root table of the buffer.
Table root(const Buffer& buffer);

}  // namespace engines::segmentation::flatbuffer

// A regular file mapped read-only into memory for as long as the object lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace engines::speech {

class MappedFile {
  public:
    // Maps the regular file at `path`; nullopt when it is missing, not a regular file
    // (a FIFO is never opened for reading), empty, or cannot be mapped.
    static std::optional<MappedFile> open(const std::string& path);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

    // Copies the file's bytes behind `range` (a part of bytes()) into `out` by reading the
    // file, not the mapping: what is read once, to be kept in another form, then takes no
    // memory in the mapping. False when the range is outside the mapping or the file can
    // no longer be read that far.
    bool copy(std::span<const std::uint8_t> range, void* out) const;

  private:
    MappedFile(const std::uint8_t* data, std::size_t size, int fd)
        : data_(data), size_(size), fd_(fd) {}

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int fd_ = -1;
};

// The whole of a small regular file as text; nullopt when it is missing, not a regular
// file, or larger than `maxBytes`.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes);

}  // namespace engines::speech

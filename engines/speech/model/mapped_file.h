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

    // Lets the system take back the memory of the whole pages inside `range` (a part of
    // bytes()) once they are no longer needed; reading them again reads the file again.
    void release(std::span<const std::uint8_t> range) const;

  private:
    MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The whole of a small regular file as text; nullopt when it is missing, not a regular
// file, or larger than `maxBytes`.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes);

}  // namespace engines::speech

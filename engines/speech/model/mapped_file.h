// A regular file mapped read-only into memory for as long as the object lives, and the
// identity the file had when it was mapped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/file_identity.h"

namespace engines::speech {

using common::FileIdentity;

class MappedFile {
  public:
    // Maps the regular file at `path`; nullopt when it is missing, not a regular file
    // (a FIFO is never opened for reading), empty, or cannot be mapped. Reading a page
    // of the file that was cut off after this raises SIGBUS (see
    // platform/signals/mapped_file_faults.h for how the tool answers it).
    static std::optional<MappedFile> open(const std::string& path);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    // The file's identity when it was mapped.
    const FileIdentity& identity() const { return identity_; }

    // Copies the file's bytes behind `range` (a part of bytes()) into `out` by reading the
    // file, not the mapping: what is read once, to be kept in another form, then takes no
    // memory in the mapping. False when the range is outside the mapping or the file can
    // no longer be read that far.
    bool copy(std::span<const std::uint8_t> range, void* out) const;

  private:
    MappedFile(const std::uint8_t* data, std::size_t size, int fd, const FileIdentity& identity)
        : data_(data), size_(size), fd_(fd), identity_(identity) {}

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int fd_ = -1;
    FileIdentity identity_;
};

// The whole of a small regular file as text; nullopt when it is missing, not a regular
// file, or larger than `maxBytes`.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes);

}  // namespace engines::speech

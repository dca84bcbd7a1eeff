// A regular file's bytes held in memory of the process's own for as long as the object
// lives, and the identity the file had when it was read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace engines::speech {

// What the file system says of a file: its device and inode, its size, and the times it
// was last written and last changed. Rewriting a file in place moves its change time
// whatever the writer does to its modification time, so equal identities mean unchanged
// contents, short of a change to the file system underneath.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0, changedNanoseconds = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class MappedFile {
  public:
    // Reads the regular file at `path` into private anonymous memory; nullopt when it is
    // missing, not a regular file (a FIFO is never opened for reading), empty, cannot be
    // read whole, changed while it was read, or there is no memory for it. The bytes are
    // a copy: whatever happens to the file afterwards (cut short, rewritten) cannot fault
    // or change them, as the pages of a mapping of the file itself could.
    static std::optional<MappedFile> open(const std::string& path);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    // The file's identity while it was read.
    const FileIdentity& identity() const { return identity_; }

  private:
    MappedFile(std::uint8_t* data, std::size_t size, const FileIdentity& identity)
        : data_(data), size_(size), identity_(identity) {}

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    FileIdentity identity_;
};

// The whole of a small regular file as text; nullopt when it is missing, not a regular
// file, or larger than `maxBytes`.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes);

}  // namespace engines::speech

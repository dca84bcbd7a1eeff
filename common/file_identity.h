// What the file system says of a file: its device and inode, its size, and the times it
// was last written and last changed. No write to it (in place with its size and
// modification time put back, or by renaming another file over it) leaves all of these as
// they were, since the change time cannot be set back: equal identities mean unchanged
// contents, short of a change to the file system underneath.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace common {

struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0, changedNanoseconds = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

inline FileIdentity fileIdentityOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev),
            static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size),
            info.st_mtim.tv_sec,
            info.st_mtim.tv_nsec,
            info.st_ctim.tv_sec,
            info.st_ctim.tv_nsec};
}

}  // namespace common

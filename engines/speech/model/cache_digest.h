// The model hub's download cache names each file after a hash of its contents: a model's
// snapshot folder (models--<owner>--<name>/snapshots/<revision>) holds links to
// blobs/<hash>, the SHA-256 of the bytes for large files and the SHA-1 of the git blob for
// small ones. A file read through such a link is checked against that hash, so a damaged
// download is refused rather than run; a file that the cache holds in a form naming no
// hash cannot be checked and is refused too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engines/speech/model/mapped_file.h"

namespace engines::speech {

struct CacheDigest {
    enum class Kind { sha256, gitBlobSha1 } kind = Kind::sha256;
    std::string hex;  // lower case

    friend bool operator==(const CacheDigest&, const CacheDigest&) = default;
};

// What a model file at `path` must match before it is used.
struct CacheCheck {
    enum class Kind {
        none,         // a file of the user's own, outside the cache: no hash to match
        digest,       // a cache file named by its hash: it must match `digest`
        uncheckable,  // a cache file named by no hash: refused
    } kind = Kind::none;
    CacheDigest digest;
};

// The check for `path`. A file belongs to the cache when it lies in a snapshot folder
// (its folder's parent is "snapshots" and that one's parent a "models--…" folder) or is
// a link into a "blobs" folder. Such a file is checked when it is a link to a file whose
// name is a hash (64 or 40 hexadecimal digits, lower case); a plain file in a snapshot,
// or a link to a blob named otherwise, is uncheckable.
CacheCheck cacheCheckOf(const std::string& path);

// Whether `bytes` hash to `digest`.
bool matchesCacheDigest(std::span<const std::uint8_t> bytes, const CacheDigest& digest);
// Whether the whole of `file` hashes to `digest`, read from the file a stretch at a time
// rather than through its mapping, so that hashing a large file takes no memory. False too
// when the file can no longer be read to its mapped end.
bool matchesCacheDigest(const MappedFile& file, const CacheDigest& digest);

}  // namespace engines::speech

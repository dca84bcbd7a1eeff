// The model hub's download cache names each file after a hash of its contents: a model's
// snapshot folder holds links to blobs/<hash>, the SHA-256 of the bytes for large files and
// the SHA-1 of the git blob for small ones. A file read through such a link is checked
// against that hash, so a damaged download is refused rather than run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace engines::speech {

struct CacheDigest {
    enum class Kind { sha256, gitBlobSha1 } kind = Kind::sha256;
    std::string hex;  // lower case
};

// The hash that `path` is named after when it is a link to a file whose name is a hash
// (64 or 40 hexadecimal digits); nullopt for any other file, which cannot be checked.
std::optional<CacheDigest> cacheDigestOf(const std::string& path);

// Whether `bytes` hash to `digest`.
bool matchesCacheDigest(std::span<const std::uint8_t> bytes, const CacheDigest& digest);

}  // namespace engines::speech

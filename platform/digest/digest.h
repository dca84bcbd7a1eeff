// Streaming content hashes, as the model hub names its files by them: SHA-256 of the
// bytes (large files), or SHA-1 of the git blob (small files: "blob <size>\0" before the
// bytes). The Linux implementation is OpenSSL's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/failure.h"

namespace platform::digest {

enum class Kind { sha256, gitBlobSha1 };

class Digest {
  public:
    virtual ~Digest() = default;
    virtual void update(std::span<const std::uint8_t> bytes) = 0;
    // The hash in lower-case hexadecimal; the digest takes no more bytes after this.
    virtual std::string finish() = 0;
};

// A digest of `kind`; a git blob's hash needs the blob's size up front.
std::unique_ptr<Digest> makeDigest(Kind kind, std::uint64_t size = 0);

// The kind of hash `hex` is (64 hexadecimal digits: SHA-256, 40: a git blob's SHA-1), or
// nullopt for anything else.
std::optional<Kind> kindOfHash(const std::string& hex);

// The hash of the whole file at `path`, read in pieces.
Result<std::string> hashFile(const std::string& path, Kind kind);

}  // namespace platform::digest

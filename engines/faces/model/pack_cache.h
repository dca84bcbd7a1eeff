// The cache folder of the packed face models: each pack is named after the hash of its
// landmark model's bytes, and a small record per model path keeps that hash with the
// identity the file had when it was hashed, so that a start finds its pack without
// reading the model. Files are written unnamed and named only once whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "common/file_identity.h"

namespace engines::faces {

// The hash of a source's bytes.
struct SourceHash {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const SourceHash&) const = default;
};

SourceHash sourceHashOf(std::span<const char> bytes);

using common::FileIdentity;

// The pack for a model with these bytes in `folder`.
std::string packPathFor(const std::string& folder, const SourceHash& hash);

// The hash recorded for the model at `source` when the file still has the recorded
// identity; nullopt otherwise.
std::optional<SourceHash> recordedHash(const std::string& folder, const std::string& source,
                                       const FileIdentity& keys);

// Records that the model at `source`, with this identity, has these bytes.
void recordSource(const std::string& folder, const std::string& source, const FileIdentity& keys,
                  const SourceHash& hash);

// Writes `parts` as the file `path`, replacing what is there. The file is written
// unnamed and named only once whole, so a run killed meanwhile leaves nothing behind.
// Failures leave no file and are not reported: the cache only saves time.
void publish(const std::string& path, std::initializer_list<std::span<const std::byte>> parts);

// Removes what no source needs any more: records of sources that are gone or changed,
// copies no remaining record names, and half-written files of older versions that no
// run has touched for ten minutes (a run of those versions may still be writing one).
void pruneCache(const std::string& folder);

}  // namespace engines::faces

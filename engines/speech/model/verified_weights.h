// The weight files from the model hub's cache that have matched their hash, remembered in
// a small file of the user's cache folder by the identity each file had (device, inode,
// size, modification and change times). Hashing a model's weights costs about a second per
// gigabyte; a file whose identity is the one remembered is not hashed again, and any
// rewrite of a file, even one that keeps its size and modification time, moves its change
// time and so has it hashed again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engines/speech/model/cache_digest.h"
#include "engines/speech/model/mapped_file.h"
#include "platform/data_files/data_files.h"

namespace engines::speech {

class VerifiedWeights {
  public:
    // Remembers nothing: every file is hashed.
    VerifiedWeights() = default;
    // The record at `recordPath`; a missing, unreadable or malformed record (or lines of
    // it) counts as empty.
    explicit VerifiedWeights(std::string recordPath);

    // Whether the file with `identity` was found to match `digest`.
    bool contains(const FileIdentity& identity, const CacheDigest& digest) const;

    // Adds the entry and rewrites the record (a new file put in place in one step, so a
    // run reading it at the same time sees the old record or the new, never a part); the
    // oldest entries go beyond a few dozen. Best effort: a record that cannot be written
    // only costs the next run a hash.
    void remember(const FileIdentity& identity, const CacheDigest& digest);

    // The record's path in the user's cache folder (platform::data_files::userCacheFolder:
    // TESSALOOP_CACHE_DIR, else $XDG_CACHE_HOME/tessaloop, else ~/.cache/tessaloop); nullopt
    // when there is none.
    static std::optional<std::string> recordPathFor(
        const platform::data_files::EnvironmentLookup& environment);

  private:
    struct Entry {
        FileIdentity identity;
        CacheDigest digest;
    };
    std::optional<std::string> recordPath_;
    std::vector<Entry> entries_;
};

}  // namespace engines::speech

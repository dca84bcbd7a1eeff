// Downloads a model from the hub into its download cache (platform/model_hub/hub_cache.h), as the
// hub's own client lays it out, so that every program that reads that cache finds it: the revision
// is resolved to a commit, each file goes to blobs/<hash> through a .incomplete file that a
// later run resumes, is checked against the hash the hub gives for it (X-Linked-Etag: the
// SHA-256 of a large file; ETag: the git blob SHA-1 of a small one), and is linked from
// snapshots/<commit>/; refs/<revision> names the commit last.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/http/http_client.h"

namespace info {

struct FetchRequest {
    std::string repository;  // "owner/name"
    std::string revision = "main";
    std::vector<std::string> files;  // empty: every file of the revision
    std::string endpoint;            // e.g. https://huggingface.co
    std::string cacheFolder;
    std::string token;  // HF_TOKEN, sent as a bearer token when not empty
};

// How far one file has come: bytes on disk of `total` (0 when unknown).
using FetchProgress =
    std::function<void(const std::string& file, std::uint64_t done, std::uint64_t total)>;
// A file that is complete: whether it was downloaded now or was there already.
using FileDone = std::function<void(const std::string& file, std::uint64_t bytes, bool fetched)>;

// Exit statuses of `tessaloop-info fetch`.
inline constexpr int kFetchOk = 0;
inline constexpr int kFetchUnreachable = 3;  // no answer, or the hub refused (not found, ...)
inline constexpr int kFetchHashMismatch = 4;
inline constexpr int kFetchCannotWrite = 5;

struct FetchOutcome {
    int status = kFetchOk;
    std::string message;   // on failure, the one line for standard error
    std::string snapshot;  // on success, the snapshot folder
};

// Attempts per file: a connection that drops is resumed from the bytes on disk.
inline constexpr int kFetchAttempts = 5;

FetchOutcome fetchModel(const FetchRequest& request, platform::http::HttpClient& client,
                        const FetchProgress& progress, const FileDone& done);

}  // namespace info

#include "info/model_fetch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <variant>

#include "common/json.h"
#include "platform/digest/digest.h"
#include "platform/model_hub/hub_cache.h"

namespace info {

using platform::model_hub::isRepositoryFile;
using platform::model_hub::isRepositoryId;
using platform::model_hub::repositoryFolderName;

namespace fs = std::filesystem;
using platform::http::Headers;
using platform::http::Response;

namespace {

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

FetchOutcome failure(int status, std::string message) {
    return FetchOutcome{status, std::move(message), {}};
}

// A file name in a URL path: every byte outside the unreserved set and "/" escaped.
std::string escapedPath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~' ||
                           c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// An ETag without its weak marker and quotes.
std::string bareTag(std::string tag) {
    if (tag.starts_with("W/")) {
        tag.erase(0, 2);
    }
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') {
        tag = tag.substr(1, tag.size() - 2);
    }
    return tag;
}

std::uint64_t numberOr(const std::string& text, std::uint64_t fallback) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fallback;
    }
    return std::stoull(text);
}

std::string httpError(const std::string& what, const Response& response) {
    return what + " (HTTP " + std::to_string(response.status) + ")";
}

struct FileOnHub {
    std::string hash;
    std::uint64_t size = 0;
    std::string url;  // where the bytes are (after the hub's redirect)
};

// Asks the hub for one file's hash and size, following redirects within the hub (a
// renamed repository) but not to the storage that serves large files.
std::variant<FileOnHub, FetchOutcome> describeFile(const FetchRequest& request,
                                                   const std::string& commit,
                                                   const std::string& file,
                                                   platform::http::HttpClient& client,
                                                   const Headers& headers) {
    std::string url = request.endpoint + "/" + request.repository + "/resolve/" + commit + "/" +
                      escapedPath(file);
    for (int hop = 0; hop < 5; ++hop) {
        const auto answer = client.head(url, headers);
        if (!answer) {
            return failure(kFetchUnreachable, file + ": " + answer.failure().description);
        }
        const Response& response = *answer;
        std::string hash = bareTag(response.header("x-linked-etag"));
        if (hash.empty()) {
            hash = bareTag(response.header("etag"));
        }
        const std::string location = response.header("location");
        const bool redirect = response.status >= 300 && response.status < 400 && !location.empty();
        if (redirect && hash.empty() && location.starts_with("/")) {
            url = request.endpoint + location;
            continue;
        }
        if (!redirect && (response.status < 200 || response.status >= 300)) {
            return failure(kFetchUnreachable,
                           httpError(file + ": the hub has no such file", response));
        }
        if (!platform::digest::kindOfHash(hash)) {
            return failure(kFetchHashMismatch,
                           file + ": the hub gives no hash to check it against");
        }
        FileOnHub found;
        found.hash = hash;
        // A redirect's own Content-Length is that of its empty body, not of the file.
        found.size = numberOr(response.header("x-linked-size"),
                              redirect ? 0 : numberOr(response.header("content-length"), 0));
        found.url =
            redirect ? (location.starts_with("/") ? request.endpoint + location : location) : url;
        return found;
    }
    return failure(kFetchUnreachable, file + ": too many redirects");
}

// Downloads `hub` into `partial`, resuming from what it holds; the file is complete
// when it has the size the hub gave (or, without one, when a transfer ends cleanly).
std::optional<FetchOutcome> download(const FileOnHub& hub, const fs::path& partial,
                                     const std::string& file, platform::http::HttpClient& client,
                                     const Headers& headers, const FetchProgress& progress) {
    int attemptsLeft = kFetchAttempts;
    while (true) {
        std::error_code ec;
        std::uint64_t have = fs::exists(partial, ec) ? fs::file_size(partial, ec) : 0;
        if (hub.size > 0 && have > hub.size) {
            fs::remove(partial, ec);
            have = 0;
        }
        if (hub.size > 0 && have == hub.size) {
            return std::nullopt;
        }
        const std::unique_ptr<std::FILE, FileClose> out(std::fopen(partial.c_str(), "ab"));
        if (!out) {
            return failure(kFetchCannotWrite, partial.string() + ": " + std::strerror(errno));
        }
        std::uint64_t written = have;
        bool writeFailed = false;
        const auto answer =
            client.fetch(hub.url, headers, have, [&](std::span<const std::uint8_t> bytes) {
                if (std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size()) {
                    writeFailed = true;
                    return false;
                }
                written += bytes.size();
                if (progress) {
                    progress(file, written, hub.size);
                }
                return true;
            });
        if (std::fflush(out.get()) != 0 || writeFailed) {
            return failure(kFetchCannotWrite, partial.string() + ": " + std::strerror(errno));
        }
        if (answer && (answer->status < 200 || answer->status >= 300)) {
            return failure(kFetchUnreachable,
                           httpError(file + ": the download was refused", *answer));
        }
        if (answer && hub.size == 0) {
            return std::nullopt;
        }
        if (!answer || written < hub.size) {
            // A dropped connection: try again from what arrived, for as long as bytes come.
            if (written == have && --attemptsLeft == 0) {
                return failure(kFetchUnreachable, file + ": " +
                                                      (answer ? "the download ended short"
                                                              : answer.failure().description));
            }
            continue;
        }
    }
}

// Makes `link` point to `target` (a relative path), replacing what was there.
std::optional<std::string> placeLink(const fs::path& link, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    if (ec) {
        return link.parent_path().string() + ": " + ec.message();
    }
    const fs::path temporary = link.string() + ".link";
    fs::remove(temporary, ec);
    fs::create_symlink(target, temporary, ec);
    if (!ec) {
        fs::rename(temporary, link, ec);
    }
    if (ec) {
        return link.string() + ": " + ec.message();
    }
    return std::nullopt;
}

}  // namespace

FetchOutcome fetchModel(const FetchRequest& request, platform::http::HttpClient& client,
                        const FetchProgress& progress, const FileDone& done) {
    if (!isRepositoryId(request.repository)) {
        return failure(2, "not a model name: " + request.repository);
    }
    if (!isRepositoryFile(request.revision)) {
        return failure(2, "not a revision: " + request.revision);
    }
    Headers headers{"Accept-Encoding: identity"};
    if (!request.token.empty()) {
        headers.push_back("Authorization: Bearer " + request.token);
    }

    // The revision's commit and its files.
    const std::string listing = request.endpoint + "/api/models/" + request.repository +
                                "/revision/" + escapedPath(request.revision);
    const auto answer = client.get(listing, headers);
    if (!answer) {
        return failure(kFetchUnreachable, request.endpoint + ": " + answer.failure().description);
    }
    if (answer->status != 200) {
        return failure(kFetchUnreachable, httpError(request.repository + "@" + request.revision +
                                                        ": no such model or revision",
                                                    *answer));
    }
    const std::optional<common::json::Value> document = common::json::readDocument(answer->body);
    const common::json::Value* sha = document ? document->find("sha") : nullptr;
    const std::string* commit = sha ? sha->asString() : nullptr;
    if (commit == nullptr || !isRepositoryFile(*commit) || commit->find('/') != std::string::npos) {
        return failure(kFetchUnreachable, listing + ": the answer names no commit");
    }
    std::vector<std::string> available;
    const common::json::Value* siblings = document->find("siblings");
    if (const common::json::Array* list = siblings ? siblings->asArray() : nullptr) {
        for (const common::json::Value& entry : *list) {
            const common::json::Value* name = entry.find("rfilename");
            if (name != nullptr && name->asString() != nullptr &&
                isRepositoryFile(*name->asString())) {
                available.push_back(*name->asString());
            }
        }
    }
    std::vector<std::string> files = request.files.empty() ? available : request.files;
    for (const std::string& file : files) {
        if (std::find(available.begin(), available.end(), file) == available.end()) {
            return failure(kFetchUnreachable,
                           request.repository + "@" + request.revision + " has no file " + file);
        }
    }

    const fs::path repository =
        fs::path(request.cacheFolder) / repositoryFolderName(request.repository);
    const fs::path blobs = repository / "blobs";
    const fs::path snapshot = repository / "snapshots" / *commit;
    std::error_code ec;
    fs::create_directories(blobs, ec);
    if (ec) {
        return failure(kFetchCannotWrite, blobs.string() + ": " + ec.message());
    }
    for (const std::string& file : files) {
        const fs::path link = snapshot / file;
        if (fs::exists(link, ec) && fs::is_symlink(fs::symlink_status(link, ec))) {
            if (done) {
                done(file, fs::file_size(link, ec), false);
            }
            continue;
        }
        auto described = describeFile(request, *commit, file, client, headers);
        if (auto* stop = std::get_if<FetchOutcome>(&described)) {
            return *stop;
        }
        const FileOnHub& hub = std::get<FileOnHub>(described);
        const fs::path blob = blobs / hub.hash;
        bool fetched = false;
        if (!fs::is_regular_file(blob, ec)) {
            const fs::path partial = blob.string() + ".incomplete";
            if (auto stop = download(hub, partial, file, client, headers, progress)) {
                return *stop;
            }
            const auto kind = *platform::digest::kindOfHash(hub.hash);
            const auto hash = platform::digest::hashFile(partial.string(), kind);
            if (!hash) {
                return failure(kFetchCannotWrite,
                               partial.string() + ": " + hash.failure().description);
            }
            if (*hash != hub.hash) {
                fs::remove(partial, ec);
                return failure(kFetchHashMismatch,
                               file + ": the download does not match its hash " + hub.hash);
            }
            fs::rename(partial, blob, ec);
            if (ec) {
                return failure(kFetchCannotWrite, blob.string() + ": " + ec.message());
            }
            fetched = true;
        }
        // snapshots/<commit>/<dir>/<file> -> ../../(../)blobs/<hash>
        fs::path target = "../..";
        for (std::size_t depth = std::count(file.begin(), file.end(), '/'); depth > 0; --depth) {
            target /= "..";
        }
        if (auto stop = placeLink(link, target / "blobs" / hub.hash)) {
            return failure(kFetchCannotWrite, *stop);
        }
        if (done) {
            done(file, fs::file_size(blob, ec), fetched);
        }
    }
    fs::create_directories(snapshot, ec);
    if (request.revision != *commit) {
        const fs::path ref = repository / "refs" / request.revision;
        fs::create_directories(ref.parent_path(), ec);
        const fs::path temporary = ref.string() + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << *commit;
            if (!out) {
                return failure(kFetchCannotWrite, ref.string() + ": cannot be written");
            }
        }
        fs::rename(temporary, ref, ec);
        if (ec) {
            return failure(kFetchCannotWrite, ref.string() + ": " + ec.message());
        }
    }
    return FetchOutcome{kFetchOk, {}, snapshot.string()};
}

}  // namespace info

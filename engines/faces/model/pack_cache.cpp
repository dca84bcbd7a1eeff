#include "engines/faces/model/pack_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/file_descriptor.h"

namespace engines::faces {
namespace {

std::string hexOf(const SourceHash& hash) {
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(hash.high),
                  static_cast<unsigned long long>(hash.low));
    return text;
}

constexpr const char* kPackPrefix = "face-models-";
constexpr const char* kPackSuffix = ".pack";
constexpr const char* kRecordPrefix = "face-source-";
constexpr const char* kRecordHeading = "tessaloop face source 1";
// Files of this prefix were left half-written by runs killed while writing a copy;
// copies are now written unnamed, so only older versions leave them.
constexpr const char* kPartialPrefix = ".face-models-";

// One record per source path: the source's keys when its bytes were last hashed, and
// that hash, so that the next start finds its copy without reading the source.
std::string recordPathFor(const std::string& folder, const std::string& source) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%016llx", kRecordPrefix,
                  static_cast<unsigned long long>(XXH3_64bits(source.data(), source.size())));
    return (std::filesystem::path(folder) / name).string();
}

struct SourceRecord {
    std::string source;
    FileIdentity keys;
    SourceHash hash;
};

std::optional<SourceRecord> readRecord(const std::string& path) {
    std::ifstream in(path);
    std::string heading;
    SourceRecord record;
    std::string hashText;
    if (!std::getline(in, heading) || heading != kRecordHeading ||
        !(in >> record.keys.device >> record.keys.inode >> record.keys.size >>
          record.keys.modifiedSeconds >> record.keys.modifiedNanoseconds >>
          record.keys.changedSeconds >> record.keys.changedNanoseconds >> hashText) ||
        hashText.size() != 32) {
        return std::nullopt;
    }
    in.ignore(1);
    if (!std::getline(in, record.source) || record.source.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    record.hash.high = std::strtoull(hashText.substr(0, 16).c_str(), &end, 16);
    record.hash.low = std::strtoull(hashText.substr(16).c_str(), &end, 16);
    if (hexOf(record.hash) != hashText) {
        return std::nullopt;
    }
    return record;
}

std::string recordText(const SourceRecord& record) {
    const FileIdentity& k = record.keys;
    return std::string(kRecordHeading) + "\n" + std::to_string(k.device) + " " +
           std::to_string(k.inode) + " " + std::to_string(k.size) + " " +
           std::to_string(k.modifiedSeconds) + " " + std::to_string(k.modifiedNanoseconds) + " " +
           std::to_string(k.changedSeconds) + " " + std::to_string(k.changedNanoseconds) + " " +
           hexOf(record.hash) + "\n" + record.source + "\n";
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

SourceHash sourceHashOf(std::span<const char> bytes) {
    const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
    return {hash.low64, hash.high64};
}

std::string packPathFor(const std::string& folder, const SourceHash& hash) {
    return (std::filesystem::path(folder) / (kPackPrefix + hexOf(hash) + kPackSuffix)).string();
}

std::optional<SourceHash> recordedHash(const std::string& folder, const std::string& source,
                                       const FileIdentity& keys) {
    const std::optional<SourceRecord> record = readRecord(recordPathFor(folder, source));
    if (!record || record->source != source || record->keys != keys) {
        return std::nullopt;
    }
    return record->hash;
}

void recordSource(const std::string& folder, const std::string& source, const FileIdentity& keys,
                  const SourceHash& hash) {
    const std::string text = recordText({source, keys, hash});
    publish(recordPathFor(folder, source), {std::as_bytes(std::span(text))});
}

void publish(const std::string& path, std::initializer_list<std::span<const std::byte>> parts) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const common::FileDescriptor fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        return;
    }
    for (const std::span<const std::byte> part : parts) {
        if (!writeAll(fd.get(), part.data(), part.size())) {
            return;
        }
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    ::unlink(path.c_str());
    // Another run may name its identical file first; then this one is simply dropped.
    ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
}

void pruneCache(const std::string& folder) {
    std::error_code ec;
    std::vector<std::string> kept;
    std::vector<std::filesystem::path> packs;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kRecordPrefix, 0) == 0) {
            const std::optional<SourceRecord> record = readRecord(entry.path().string());
            struct stat info {};
            if (record && ::stat(record->source.c_str(), &info) == 0 &&
                common::fileIdentityOf(info) == record->keys) {
                kept.push_back(kPackPrefix + hexOf(record->hash) + kPackSuffix);
            } else {
                std::filesystem::remove(entry.path(), ec);
            }
        } else if (name.rfind(kPackPrefix, 0) == 0 && name.size() > std::strlen(kPackSuffix) &&
                   name.ends_with(kPackSuffix)) {
            packs.push_back(entry.path());
        } else if (name.rfind(kPartialPrefix, 0) == 0 &&
                   now - entry.last_write_time(ec) > std::chrono::minutes(10)) {
            std::filesystem::remove(entry.path(), ec);
        }
    }
    for (const std::filesystem::path& pack : packs) {
        if (std::find(kept.begin(), kept.end(), pack.filename().string()) == kept.end()) {
            std::filesystem::remove(pack, ec);
        }
    }
}

}  // namespace engines::faces

#include "engines/speech/model/verified_weights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>

namespace engines::speech {

namespace {

// A record holds at most this many entries (a line each, about 200 bytes).
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxRecordBytes = 64 << 10;
constexpr const char* kRecordName = "speech-verified-weights";

template <typename Number>
bool parseNumber(std::string_view field, Number& value) {
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return error == std::errc() && end == field.data() + field.size();
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        fields.push_back(line.substr(0, space));
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    return fields;
}

bool isDigestText(std::string_view text) {
    return (text.size() == 64 || text.size() == 40) &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<kind> <hash> <device> <inode> <size> <mtime s> <mtime ns> <ctime s> <ctime ns>"
std::string lineOf(const FileIdentity& id, const CacheDigest& digest) {
    std::string line = digest.kind == CacheDigest::Kind::sha256 ? "sha256 " : "sha1 ";
    line += digest.hex;
    for (const std::int64_t value :
         {static_cast<std::int64_t>(id.device), static_cast<std::int64_t>(id.inode), id.size,
          id.modifiedSeconds, id.modifiedNanoseconds, id.changedSeconds, id.changedNanoseconds}) {
        line += ' ' + std::to_string(value);
    }
    return line + '\n';
}

}  // namespace

VerifiedWeights::VerifiedWeights(std::string recordPath) : recordPath_(std::move(recordPath)) {
    const std::optional<std::string> text = readSmallFile(*recordPath_, kMaxRecordBytes);
    if (!text) {
        return;
    }
    std::string_view rest(*text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            break;  // a last line without its line feed was never finished
        }
        const std::vector<std::string_view> fields = fieldsOf(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        if (fields.size() != 9 || (fields[0] != "sha256" && fields[0] != "sha1") ||
            !isDigestText(fields[1]) || (fields[0] == "sha256") != (fields[1].size() == 64)) {
            continue;
        }
        Entry entry;
        entry.digest = {
            fields[0] == "sha256" ? CacheDigest::Kind::sha256 : CacheDigest::Kind::gitBlobSha1,
            std::string(fields[1])};
        std::int64_t device = 0, inode = 0;
        FileIdentity& id = entry.identity;
        if (!parseNumber(fields[2], device) || !parseNumber(fields[3], inode) ||
            !parseNumber(fields[4], id.size) || !parseNumber(fields[5], id.modifiedSeconds) ||
            !parseNumber(fields[6], id.modifiedNanoseconds) ||
            !parseNumber(fields[7], id.changedSeconds) ||
            !parseNumber(fields[8], id.changedNanoseconds)) {
            continue;
        }
        id.device = static_cast<std::uint64_t>(device);
        id.inode = static_cast<std::uint64_t>(inode);
        entries_.push_back(std::move(entry));
    }
}

bool VerifiedWeights::contains(const FileIdentity& identity, const CacheDigest& digest) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.identity == identity && entry.digest == digest;
    });
}

void VerifiedWeights::remember(const FileIdentity& identity, const CacheDigest& digest) {
    if (!recordPath_ || contains(identity, digest)) {
        return;
    }
    // A file's older entries say nothing any more.
    std::erase_if(entries_, [&](const Entry& entry) {
        return entry.identity.device == identity.device && entry.identity.inode == identity.inode;
    });
    entries_.push_back({identity, digest});
    if (entries_.size() > kMaxEntries) {
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(
                                                                entries_.size() - kMaxEntries));
    }
    std::string text;
    for (const Entry& entry : entries_) {
        text += lineOf(entry.identity, entry.digest);
    }
    const std::filesystem::path record(*recordPath_);
    std::error_code ignored;
    std::filesystem::create_directories(record.parent_path(), ignored);
    std::string temporary = record.string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    bool written = true;
    for (std::size_t done = 0; done < text.size() && written;) {
        const ssize_t got = ::write(fd, text.data() + done, text.size() - done);
        written = got > 0;
        done += written ? static_cast<std::size_t>(got) : 0;
    }
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), record.c_str()) != 0) {
        ::unlink(temporary.c_str());
    }
}

std::optional<std::string> VerifiedWeights::recordPathFor(
    const platform::data_files::EnvironmentLookup& environment) {
    const std::string folder = platform::data_files::userCacheFolder(environment);
    if (folder.empty()) {
        return std::nullopt;
    }
    return folder + "/" + kRecordName;
}

}  // namespace engines::speech

#include "platform/media_writer/fragment_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/media_writer/output_path.h"

namespace platform::media_writer {
namespace {

std::string folderOf(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

Failure systemError(int code) {
    return Failure{std::strerror(code)};
}

std::uint64_t bigEndian(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

bool isBoxType(const std::uint8_t* type, const char (&name)[5]) {
    return std::memcmp(type, name, 4) == 0;
}

// Offsets of the fragment and index boxes among the whole boxes at the start of `bytes`.
// Walking stops at anything that is not a whole box.
std::vector<std::size_t> boxesToHide(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::size_t> offsets;
    std::size_t at = 0;
    while (bytes.size() - at >= 8) {
        std::uint64_t size = bigEndian(&bytes[at], 4);
        if (size == 1) {
            if (bytes.size() - at < 16) {
                break;
            }
            size = bigEndian(&bytes[at + 8], 8);
        } else if (size == 0) {
            size = bytes.size() - at;  // to the end
        }
        if (size < 8 || size > bytes.size() - at) {
            break;
        }
        const std::uint8_t* type = &bytes[at + 4];
        if (isBoxType(type, "moof") || isBoxType(type, "mfra")) {
            offsets.push_back(at);
        }
        at += static_cast<std::size_t>(size);
    }
    return offsets;
}

void syncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);  // best effort: some file systems cannot sync a folder
        close(fd);
    }
}

// Gives the recording's file the permission bits, owner and group of the regular file it
// is about to replace, so that a private recording stays private. Owner and group only
// where the system allows it (it does for root, or for a group the user is in).
void takeOverAccessOf(int fd, const std::string& replaced) {
    struct stat older {};
    if (stat(replaced.c_str(), &older) != 0 || !S_ISREG(older.st_mode)) {
        return;  // nothing there: the new file keeps the umask's bits
    }
    if (fchown(fd, older.st_uid, older.st_gid) != 0) {
        (void)!fchown(fd, static_cast<uid_t>(-1), older.st_gid);
    }
    // After the owner: a change of owner clears the set-id bits, which a recording never
    // carries anyway.
    fchmod(fd, older.st_mode & 0777);
}

// A tag that no other recording of this process or another one uses at the same time.
std::string uniqueTag(int attempt) {
    return std::to_string(getpid()) + "-" + std::to_string(attempt);
}

}  // namespace

std::string hiddenSiblingPath(const std::string& outputPath, const std::string& tag) {
    return (std::filesystem::path(folderOf(outputPath)) / (".tessaloop-recording." + tag + ".part"))
        .string();
}

Result<std::unique_ptr<FragmentFile>> FragmentFile::create(const std::string& outputPath) {
    const std::string folder = folderOf(outputPath);
    const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        return std::make_unique<FragmentFile>(Key{}, fd, outputPath, "");
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return systemError(errno);  // e.g. a missing folder
    }
    // A file system without unnamed files: a hidden name until publish().
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string hidden = hiddenSiblingPath(outputPath, uniqueTag(attempt));
        const int named = open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (named >= 0) {
            return std::make_unique<FragmentFile>(Key{}, named, outputPath, std::move(hidden));
        }
        if (errno != EEXIST) {
            return systemError(errno);
        }
    }
    return systemError(EEXIST);
}

FragmentFile::FragmentFile(Key, int fd, std::string outputPath, std::string hiddenPath)
    : fd_(fd), outputPath_(std::move(outputPath)), hiddenPath_(std::move(hiddenPath)) {
    // Held until the process ends: another recording finds the file locked and leaves it
    // alone. A new file has no other holder, so this cannot fail but on a file system
    // without locks, where the recording goes on unprotected.
    flock(fd_, LOCK_EX | LOCK_NB);
}

FragmentFile::~FragmentFile() {
    abandon();
    close(fd_);
}

std::optional<Failure> FragmentFile::writeAt(const std::uint8_t* bytes, std::size_t count,
                                             std::uint64_t offset) {
    while (count > 0) {
        const ssize_t n = pwrite(fd_, bytes, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError(errno);
        }
        if (n == 0) {
            return systemError(EIO);
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<Failure> FragmentFile::append(std::vector<std::uint8_t> boxes) {
    const std::vector<std::size_t> hidden = boxesToHide(boxes);
    std::vector<std::array<std::uint8_t, 4>> types;
    for (std::size_t at : hidden) {
        std::array<std::uint8_t, 4> type{};
        std::memcpy(type.data(), &boxes[at + 4], 4);
        types.push_back(type);
        std::memcpy(&boxes[at + 4], "free", 4);
    }
    std::optional<Failure> failure = writeAt(boxes.data(), boxes.size(), size_);
    if (!failure && !hidden.empty()) {
        // The disguised boxes are on disk before any of them shows its real type.
        if (fdatasync(fd_) != 0) {
            failure = systemError(errno);
        }
        for (std::size_t i = 0; !failure && i < hidden.size(); ++i) {
            failure = writeAt(types[i].data(), 4, size_ + hidden[i] + 4);
        }
        if (!failure && fdatasync(fd_) != 0) {
            failure = systemError(errno);
        }
    }
    if (failure) {
        if (ftruncate(fd_, static_cast<off_t>(size_)) == 0) {
            fdatasync(fd_);
        }
        return failure;
    }
    size_ += boxes.size();
    return std::nullopt;
}

std::optional<Failure> FragmentFile::linkUnnamedFile(std::string& linkedPath) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string candidate = hiddenSiblingPath(outputPath_, uniqueTag(attempt));
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno != EEXIST && linkat(fd_, "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH) == 0)) {
            linkedPath = candidate;
            return std::nullopt;
        }
        if (errno != EEXIST) {
            return systemError(errno);
        }
    }
    return systemError(EEXIST);
}

std::optional<Failure> FragmentFile::publish() {
    if (published_) {
        return std::nullopt;
    }
    if (auto refusal = outputPathRefusal(outputPath_)) {
        return refusal;
    }
    if (fdatasync(fd_) != 0) {
        return systemError(errno);
    }
    takeOverAccessOf(fd_, outputPath_);
    std::string from = hiddenPath_;
    if (from.empty()) {
        if (auto failure = linkUnnamedFile(from)) {
            return failure;
        }
    }
    if (rename(from.c_str(), outputPath_.c_str()) != 0) {
        const int code = errno;
        if (hiddenPath_.empty()) {
            unlink(from.c_str());
        }
        return systemError(code);
    }
    published_ = true;
    hiddenPath_.clear();
    syncFolder(folderOf(outputPath_));
    return std::nullopt;
}

std::optional<Failure> FragmentFile::stillAtOutputPath() const {
    struct stat ours {};
    struct stat there {};
    if (published_ && fstat(fd_, &ours) == 0 && lstat(outputPath_.c_str(), &there) == 0 &&
        ours.st_dev == there.st_dev && ours.st_ino == there.st_ino) {
        return std::nullopt;
    }
    return Failure{"The output path no longer names this recording"};
}

void FragmentFile::abandon() {
    if (!published_ && !hiddenPath_.empty()) {
        unlink(hiddenPath_.c_str());
        hiddenPath_.clear();
    }
}

}  // namespace platform::media_writer

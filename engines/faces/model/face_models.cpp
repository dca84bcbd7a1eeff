#include "engines/faces/model/face_models.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engines/faces/model/landmark_model_reader.h"
#include "engines/faces/search/stock_detector.h"

namespace engines::faces {

using platform::Failure;
using platform::Result;
using platform::faces::FaceModelFiles;

namespace {

constexpr char kMagic[8] = {'T', 'S', 'L', 'F', 'A', 'C', 'E', 'S'};
// Raised whenever the payload's layout or the packed detector changes.
constexpr std::uint32_t kPackVersion = 1;
// Far above the 99 MB of the stock landmark model; keeps a wrong file from being read whole.
constexpr off_t kMaxSourceBytes = off_t{512} << 20;

struct PackHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t headerBytes;
    std::uint64_t sourceSize;
    std::int64_t sourceMtimeSeconds;
    std::int64_t sourceMtimeNanoseconds;
    std::uint64_t payloadBytes;
    std::uint64_t payloadHash;
    std::uint8_t reserved[8];
};
static_assert(sizeof(PackHeader) == 64);

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

class Mapping {
  public:
    Mapping(void* address, std::size_t size) : address_(address), size_(size) {}
    ~Mapping() { ::munmap(address_, size_); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    std::span<const std::byte> bytes() const {
        return {static_cast<const std::byte*>(address_), size_};
    }

  private:
    void* address_;
    std::size_t size_;
};

// Opens a regular file for reading without blocking on a FIFO or device.
std::optional<FileDescriptor> openRegular(const std::string& path, struct stat& info,
                                          std::string& error) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    if (::fstat(fd.get(), &info) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
        return std::nullopt;
    }
    return fd;
}

bool readAll(int fd, std::vector<char>& out, std::size_t size, std::string& error) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out.data() + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            error = "cut short while being read";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint64_t checksum(std::span<const std::byte> bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

class MappedModels final : public FaceModels {
  public:
    MappedModels(std::unique_ptr<Mapping> mapping, FaceModelsView view)
        : mapping_(std::move(mapping)), view_(std::move(view)) {}
    const FaceModelsView& view() const override { return view_; }
    bool fromPackedCopy() const override { return true; }

  private:
    std::unique_ptr<Mapping> mapping_;
    FaceModelsView view_;
};

class BuiltModels final : public FaceModels {
  public:
    BuiltModels(std::vector<std::byte> payload, FaceModelsView view)
        : payload_(std::move(payload)), view_(std::move(view)) {}
    const FaceModelsView& view() const override { return view_; }
    bool fromPackedCopy() const override { return false; }

  private:
    std::vector<std::byte> payload_;  // the view points into it
    FaceModelsView view_;
};

// The packed copy at `path` when it was made from a source of this size and time and
// is whole; null otherwise.
std::unique_ptr<FaceModels> mappedCopy(const std::string& path, const struct stat& source) {
    struct stat info {};
    std::string ignored;
    const std::optional<FileDescriptor> fd = openRegular(path, info, ignored);
    if (!fd || info.st_size < static_cast<off_t>(sizeof(PackHeader))) {
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd->get(), 0);
    if (address == MAP_FAILED) {
        return nullptr;
    }
    auto mapping = std::make_unique<Mapping>(address, size);
    PackHeader header;
    std::memcpy(&header, address, sizeof header);
    if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kPackVersion ||
        header.headerBytes != sizeof(PackHeader) ||
        header.sourceSize != static_cast<std::uint64_t>(source.st_size) ||
        header.sourceMtimeSeconds != source.st_mtim.tv_sec ||
        header.sourceMtimeNanoseconds != source.st_mtim.tv_nsec ||
        header.payloadBytes != size - sizeof(PackHeader)) {
        return nullptr;
    }
    const std::span<const std::byte> payload = mapping->bytes().subspan(sizeof(PackHeader));
    if (checksum(payload) != header.payloadHash) {
        return nullptr;
    }
    Result<FaceModelsView> view = viewFaceModels(payload);
    if (!view) {
        return nullptr;
    }
    return std::make_unique<MappedModels>(std::move(mapping), std::move(*view));
}

// Writes the packed copy beside its final name and renames it into place, so that a
// reader never sees a half-written copy. Failures leave no file behind and are not
// reported: the copy only saves time.
void writeCopy(const std::string& path, const struct stat& source,
               std::span<const std::byte> payload) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(folder, ec);
    std::string temporary = (folder / ".face-models-XXXXXX").string();
    const int raw = ::mkstemp(temporary.data());
    if (raw < 0) {
        return;
    }
    const FileDescriptor fd(raw);
    PackHeader header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.version = kPackVersion;
    header.headerBytes = sizeof(PackHeader);
    header.sourceSize = static_cast<std::uint64_t>(source.st_size);
    header.sourceMtimeSeconds = source.st_mtim.tv_sec;
    header.sourceMtimeNanoseconds = source.st_mtim.tv_nsec;
    header.payloadBytes = payload.size();
    header.payloadHash = checksum(payload);
    const auto writeAll = [&](const void* data, std::size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd.get(), p, size);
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
    };
    if (!writeAll(&header, sizeof header) || !writeAll(payload.data(), payload.size()) ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
    }
}

}  // namespace

std::string packedCopyPath(const FaceModelFiles& files) {
    if (files.cacheFolder.empty()) {
        return {};
    }
    // One copy per source path, so that models from different places do not evict
    // each other.
    const std::uint64_t id = XXH3_64bits(files.landmarkModel.data(), files.landmarkModel.size());
    char name[64];
    std::snprintf(name, sizeof name, "face-models-%016llx.pack",
                  static_cast<unsigned long long>(id));
    return (std::filesystem::path(files.cacheFolder) / name).string();
}

Result<std::unique_ptr<FaceModels>> loadFaceModels(const FaceModelFiles& files) {
    const std::string& path = files.landmarkModel;
    const auto failure = [&path](const std::string& reason) {
        return Failure{path + ": " + reason};
    };
    struct stat source {};
    std::string reason;
    const std::optional<FileDescriptor> fd = openRegular(path, source, reason);
    if (!fd) {
        return failure(reason);
    }
    const std::string copy = packedCopyPath(files);
    if (!copy.empty()) {
        if (std::unique_ptr<FaceModels> mapped = mappedCopy(copy, source)) {
            return mapped;
        }
    }
    if (source.st_size > kMaxSourceBytes) {
        return failure("too large for a landmark model");
    }
    std::vector<char> bytes;
    if (!readAll(fd->get(), bytes, static_cast<std::size_t>(source.st_size), reason)) {
        return failure(reason);
    }
    PackWriter writer;
    // The packed models take fewer bytes than their source; reserving them up front
    // spares the copies of a growing buffer.
    writer.bytes().reserve(bytes.size());
    appendStockDetector(writer);
    if (const std::optional<Failure> damaged = appendLandmarkModel(bytes, writer)) {
        return failure(damaged->description);
    }
    bytes = {};
    std::vector<std::byte> payload = std::move(writer.bytes());
    Result<FaceModelsView> view = viewFaceModels(payload);
    if (!view) {
        return failure(view.failure().description);
    }
    if (!copy.empty()) {
        writeCopy(copy, source, payload);
    }
    return std::make_unique<BuiltModels>(std::move(payload), std::move(*view));
}

}  // namespace engines::faces

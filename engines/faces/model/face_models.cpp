#include "engines/faces/model/face_models.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/file_descriptor.h"
#include "engines/faces/model/landmark_model_reader.h"
#include "engines/faces/model/pack_cache.h"
#include "engines/faces/search/stock_detector.h"

namespace engines::faces {

using platform::Failure;
using platform::Result;
using platform::faces::FaceModelFiles;

namespace {

using common::FileDescriptor;

constexpr char kMagic[8] = {'T', 'S', 'L', 'F', 'A', 'C', 'E', 'S'};
// Raised whenever the payload's layout, the header or the packed detector changes.
constexpr std::uint32_t kPackVersion = 2;
// Far above the 99 MB of the stock landmark model; keeps a wrong file from being read whole.
constexpr off_t kMaxSourceBytes = off_t{512} << 20;

// A copy is named after, and its header records, the hash of its source's bytes, so one
// model has one copy wherever it lies, and a source changed in any way maps to no copy.
struct PackHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t headerBytes;
    std::uint64_t sourceHashLow;
    std::uint64_t sourceHashHigh;
    std::uint64_t sourceSize;
    std::uint64_t payloadBytes;
    std::uint64_t payloadHash;
    std::uint8_t reserved[8];
};
static_assert(sizeof(PackHeader) == 64);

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

// The packed copy at `path` when it was made from a source with these bytes and is
// whole; null otherwise.
std::unique_ptr<FaceModels> mappedCopy(const std::string& path, const SourceHash& source,
                                       std::uint64_t sourceSize) {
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
        header.headerBytes != sizeof(PackHeader) || header.sourceHashLow != source.low ||
        header.sourceHashHigh != source.high || header.sourceSize != sourceSize ||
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

// Records the source's hash, writes its copy unless `copyIsThere`, and prunes.
void updateCache(const std::string& folder, const std::string& source, const struct stat& info,
                 const SourceHash& hash, std::span<const std::byte> payload, bool copyIsThere) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!copyIsThere) {
        PackHeader header{};
        std::memcpy(header.magic, kMagic, sizeof kMagic);
        header.version = kPackVersion;
        header.headerBytes = sizeof(PackHeader);
        header.sourceHashLow = hash.low;
        header.sourceHashHigh = hash.high;
        header.sourceSize = static_cast<std::uint64_t>(info.st_size);
        header.payloadBytes = payload.size();
        header.payloadHash = checksum(payload);
        publish(packPathFor(folder, hash), {std::as_bytes(std::span(&header, 1)), payload});
    }
    recordSource(folder, source, common::fileIdentityOf(info), hash);
    pruneCache(folder);
}

}  // namespace

std::string packedCopyPath(const FaceModelFiles& files) {
    if (files.cacheFolder.empty()) {
        return {};
    }
    struct stat info {};
    std::string reason;
    const std::optional<FileDescriptor> fd = openRegular(files.landmarkModel, info, reason);
    if (!fd) {
        return {};
    }
    if (const auto hash =
            recordedHash(files.cacheFolder, files.landmarkModel, common::fileIdentityOf(info))) {
        return packPathFor(files.cacheFolder, *hash);
    }
    std::vector<char> bytes;
    if (info.st_size > kMaxSourceBytes ||
        !readAll(fd->get(), bytes, static_cast<std::size_t>(info.st_size), reason)) {
        return {};
    }
    return packPathFor(files.cacheFolder, sourceHashOf(bytes));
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
    const std::string& cache = files.cacheFolder;
    const auto sourceSize = static_cast<std::uint64_t>(source.st_size);
    if (!cache.empty()) {
        if (const auto hash = recordedHash(cache, path, common::fileIdentityOf(source))) {
            if (auto mapped = mappedCopy(packPathFor(cache, *hash), *hash, sourceSize)) {
                return mapped;
            }
        }
    }
    if (source.st_size > kMaxSourceBytes) {
        return failure("too large for a landmark model");
    }
    std::vector<char> bytes;
    if (!readAll(fd->get(), bytes, static_cast<std::size_t>(source.st_size), reason)) {
        return failure(reason);
    }
    const SourceHash hash = sourceHashOf(bytes);
    if (!cache.empty()) {
        // A source whose record is missing or stale may still have its copy (the same
        // model at another path, or the same bytes touched).
        if (auto mapped = mappedCopy(packPathFor(cache, hash), hash, sourceSize)) {
            updateCache(cache, path, source, hash, {}, true);
            return mapped;
        }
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
    if (!cache.empty()) {
        updateCache(cache, path, source, hash, payload, false);
    }
    return std::make_unique<BuiltModels>(std::move(payload), std::move(*view));
}

}  // namespace engines::faces

#include "engines/speech/model/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "common/file_descriptor.h"

namespace engines::speech {

namespace {

struct OpenedFile {
    int fd;
    FileIdentity identity;
};

// Opens `path` for reading only if it is a regular file. O_NONBLOCK keeps a FIFO from
// blocking the open; the type is then checked on the open descriptor itself.
std::optional<OpenedFile> openRegularFile(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        ::close(fd);
        return std::nullopt;
    }
    return OpenedFile{fd, common::fileIdentityOf(info)};
}

}  // namespace

std::optional<MappedFile> MappedFile::open(const std::string& path) {
    const std::optional<OpenedFile> opened = openRegularFile(path);
    if (!opened) {
        return std::nullopt;
    }
    common::FileDescriptor fd(opened->fd);
    const auto size = static_cast<std::size_t>(opened->identity.size);
    if (size == 0) {
        return std::nullopt;
    }
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) {
        return std::nullopt;
    }
    // The descriptor stays open for copy().
    return MappedFile(static_cast<const std::uint8_t*>(data), size, fd.release(), opened->identity);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      identity_(other.identity_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // The other object takes the old mapping and descriptor and releases them when it goes.
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(fd_, other.fd_);
    std::swap(identity_, other.identity_);
    return *this;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool MappedFile::copy(std::span<const std::uint8_t> range, void* out) const {
    if (fd_ < 0 || range.data() < data_ || range.data() + range.size() > data_ + size_) {
        return false;
    }
    auto* to = static_cast<std::uint8_t*>(out);
    auto offset = static_cast<off_t>(range.data() - data_);
    std::size_t left = range.size();
    while (left > 0) {
        const ssize_t got = ::pread(fd_, to, left, offset);
        if (got <= 0) {
            return false;  // the file shrank, or a read error
        }
        to += got;
        offset += got;
        left -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes) {
    const auto opened = openRegularFile(path);
    if (!opened) {
        return std::nullopt;
    }
    const common::FileDescriptor fd(opened->fd);
    const auto size = static_cast<std::uint64_t>(opened->identity.size);
    if (size > maxBytes) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + done, text.size() - done);
        if (got <= 0) {
            return std::nullopt;  // the file shrank, or a read error
        }
        done += static_cast<std::size_t>(got);
    }
    return text;
}

}  // namespace engines::speech

#include "platform/media_writer/output_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::media_writer {
namespace {

bool isControlCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Whether another recording holds its lock on the regular file at `path`.
bool lockedByARecording(const std::string& path) {
    // Non-blocking: the file may have been swapped for a FIFO since it was looked at.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool locked = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    close(fd);  // and with it the shared lock, if it was taken
    return locked;
}

}  // namespace

std::optional<Failure> outputPathRefusal(const std::string& outputPath) {
    if (outputPath.find('\0') != std::string::npos) {
        // The system would cut the path at the NUL and name another file.
        return Failure{"Path contains a NUL character"};
    }
    for (char c : outputPath) {
        if (isControlCharacter(c)) {
            // A line break would split the outcome line that names the path.
            return Failure{"Path contains a control character"};
        }
    }
    struct stat target {};
    if (stat(outputPath.c_str(), &target) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;  // nothing there, or a link to nothing
        }
        return Failure{std::strerror(errno)};
    }
    if (S_ISDIR(target.st_mode)) {
        return Failure{std::strerror(EISDIR)};
    }
    if (!S_ISREG(target.st_mode)) {
        return Failure{"Not a regular file"};
    }
    if (lockedByARecording(outputPath)) {
        return Failure{kLockedByAnotherRecording};
    }
    return std::nullopt;
}

}  // namespace platform::media_writer

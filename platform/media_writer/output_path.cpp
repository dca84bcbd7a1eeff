#include "platform/media_writer/output_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform::media_writer {

std::optional<Failure> outputPathRefusal(const std::string& outputPath) {
    if (outputPath.find('\0') != std::string::npos) {
        // The system would cut the path at the NUL and name another file.
        return Failure{"Path contains a NUL character"};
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
    return std::nullopt;
}

}  // namespace platform::media_writer

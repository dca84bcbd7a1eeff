#include "platform/x11/authority_file.h"

#include <X11/Xauth.h>
#include <sys/stat.h>

namespace platform::x11 {

std::string authorityFilePath() {
    const char* name = XauFileName();
    return name != nullptr ? name : "";
}

bool isUsableAuthorityFile(const std::string& path) {
    struct stat file {};
    if (path.empty() || ::stat(path.c_str(), &file) != 0) {
        return true;  // libXau cannot open it either, and offers no cookie
    }
    return S_ISREG(file.st_mode) && file.st_size <= kLargestAuthorityFileBytes;
}

}  // namespace platform::x11

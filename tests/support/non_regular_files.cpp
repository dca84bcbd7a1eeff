#include "tests/support/non_regular_files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

namespace test_support {

std::vector<NamedPath> nonRegularFiles(const std::string& folder) {
    const std::string fifo = folder + "/fifo.mp4";
    const std::string socketPath = folder + "/socket.mp4";
    const std::string link = folder + "/link-to-fifo.mp4";
    const std::string subfolder = folder + "/folder.mp4";
    if (access(fifo.c_str(), F_OK) != 0) {
        mkfifo(fifo.c_str(), 0600);
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            listen(listener, 1);
        }
        std::error_code ignored;
        std::filesystem::create_symlink(fifo, link, ignored);
        std::filesystem::create_directory(subfolder, ignored);
    }
    return {{"Fifo", fifo},        {"Socket", socketPath},   {"LinkToFifo", link},
            {"Folder", subfolder}, {"DevZero", "/dev/zero"}, {"DevNull", "/dev/null"}};
}

}  // namespace test_support

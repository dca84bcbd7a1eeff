// A disk that stalls, for the recorder's end-to-end tests: preloaded into the tool
// (LD_PRELOAD), it makes fdatasync wait for as long as the file named by the environment
// variable STALLING_DISK_WHILE exists, as a hung network share or a failing drive would
// hold every sync. Nothing else changes.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int fdatasync(int fd) {
    using Sync = int (*)(int);
    static const Sync real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
    const char* control = std::getenv("STALLING_DISK_WHILE");
    while (control != nullptr && access(control, F_OK) == 0) {
        usleep(20000);
    }
    return real != nullptr ? real(fd) : 0;
}

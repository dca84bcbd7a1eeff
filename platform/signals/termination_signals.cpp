#include "platform/signals/termination_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace platform {

bool handleTerminationSignalsOn(RunLoop& mainLoop, Task onSignal) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &signals, &previous) != 0) {
        return false;
    }
    // The descriptor lives as long as the process: the loop watches it to the end.
    const int fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return false;
    }
    mainLoop.watchReadable(fd, [fd, onSignal = std::move(onSignal)] {
        signalfd_siginfo info{};
        if (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            onSignal();
        }
    });
    return true;
}

void ignoreBrokenPipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace platform

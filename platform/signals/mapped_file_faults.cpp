#include "platform/signals/mapped_file_faults.h"

#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

// A signal handler knows only what the process holds: the one answer in force (set and
// cleared by its owner), and whether a thread is already giving it. Both are lock-free,
// so the handler may read them.
constinit std::atomic<const MappedFileFaultAnswer*> answerInForce{nullptr};
constinit std::atomic<bool> answering{false};

}  // namespace

MappedFileFaultAnswer::MappedFileFaultAnswer(std::string line, int status)
    : line_(std::move(line)), status_(status) {
    answerInForce.store(this);
    struct sigaction action {};
    action.sa_sigaction = &MappedFileFaultAnswer::handle;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous_);
}

MappedFileFaultAnswer::~MappedFileFaultAnswer() {
    ::sigaction(SIGBUS, &previous_, nullptr);
    answerInForce.store(nullptr);
}

bool MappedFileFaultAnswer::claimOutput() {
    return !answering.exchange(true);
}

void MappedFileFaultAnswer::handle(int signal, siginfo_t* info, void*) {
    const MappedFileFaultAnswer* answer = answerInForce.load();
    if (answer == nullptr || info == nullptr || info->si_code != BUS_ADRERR) {
        ::signal(signal, SIG_DFL);  // not a cut file: the fault ends the process as before
        ::raise(signal);
        return;
    }
    if (answering.exchange(true)) {
        for (;;) {
            ::pause();  // another thread faulted first, or the tool is answering, and the
                        // process is ending
        }
    }
    const char* bytes = answer->line_.data();
    std::size_t left = answer->line_.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, left);
        if (written <= 0) {
            break;
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
    ::_exit(answer->status_);
}

}  // namespace platform

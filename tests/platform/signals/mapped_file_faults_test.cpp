// The answer to a mapped file cut short: given once, from the faulting thread, with its
// status; other bus errors and faults with no answer in force end the process as before.
// Each case runs in a child process of its own, whose standard output is read back.
#include "platform/signals/mapped_file_faults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

struct Ending {
    std::string out;
    int status = -1;  // the exit status, or -1 when a signal ended the child
    int signal = 0;
};

// Runs `body` in a child process and collects what it printed and how it ended.
Ending inChild(const std::function<void()>& body) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        body();
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    Ending ending;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        ending.out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
        ending.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        ending.signal = WTERMSIG(status);
    }
    return ending;
}

// Maps a file of a few pages, cuts it to nothing and reads from the mapping.
void readACutFile() {
    char path[] = "/tmp/mapped-fault-XXXXXX";
    const int fd = ::mkstemp(path);
    ::unlink(path);
    if (fd < 0 || ::ftruncate(fd, 1 << 16) != 0) {
        std::_Exit(90);
    }
    auto* bytes =
        static_cast<const volatile char*>(::mmap(nullptr, 1 << 16, PROT_READ, MAP_PRIVATE, fd, 0));
    if (bytes == MAP_FAILED || ::ftruncate(fd, 0) != 0) {
        std::_Exit(91);
    }
    [[maybe_unused]] const char byte = bytes[1 << 15];
    std::_Exit(92);  // not reached: the read faults
}

TEST(MappedFileFaultAnswer, ACutFileEndsTheProcessWithTheAnswer) {
    const Ending onMain = inChild([] {
        platform::MappedFileFaultAnswer answer("{\"error\":\"cut\"}\n", 5);
        readACutFile();
    });
    EXPECT_EQ(onMain.out, "{\"error\":\"cut\"}\n");
    EXPECT_EQ(onMain.status, 5);
    // From a thread of its own too, while the main thread waits.
    const Ending onWorker = inChild([] {
        platform::MappedFileFaultAnswer answer("cut\n", 6);
        std::thread(readACutFile).join();
    });
    EXPECT_EQ(onWorker.out, "cut\n");
    EXPECT_EQ(onWorker.status, 6);
}

TEST(MappedFileFaultAnswer, OtherBusErrorsAndFaultsWithoutAnAnswerKeepTheirDefault) {
    const Ending afterTheAnswer = inChild([] {
        { platform::MappedFileFaultAnswer answer("cut\n", 5); }
        readACutFile();
    });
    const Ending sent = inChild([] {
        platform::MappedFileFaultAnswer answer("cut\n", 5);
        ::kill(::getpid(), SIGBUS);
        std::_Exit(93);
    });
    // Ended by the action there was before the answer: SIGBUS's default, or where a
    // sanitizer handles SIGBUS, its report and then an abort (AddressSanitizer) or its own
    // exit status (ThreadSanitizer), never the answer's.
#if defined(__SANITIZE_ADDRESS__) || defined(TOOLS_THREAD_SANITIZER)
    EXPECT_TRUE(
        afterTheAnswer.signal != 0 ||
        (afterTheAnswer.status != -1 && afterTheAnswer.status != 0 && afterTheAnswer.status != 5))
        << afterTheAnswer.status;
#else
    EXPECT_EQ(afterTheAnswer.signal, SIGBUS);
    EXPECT_EQ(afterTheAnswer.status, -1);
#endif
    EXPECT_EQ(sent.signal, SIGBUS);
    EXPECT_EQ(sent.status, -1);
    for (const Ending& ending : {afterTheAnswer, sent}) {
        EXPECT_EQ(ending.out, "");
    }
}

}  // namespace

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/x11/authority_file.h"
#include "platform/x11/connection.h"
#include "platform/x11/server_deadline.h"
#include "tests/support/non_regular_files.h"

namespace {

using namespace std::chrono_literals;
using platform::x11::isUsableAuthorityFile;

class Folder {
  public:
    Folder() {
        char pattern[] = "/tmp/platform-x11-XXXXXX";
        path_ = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST(AuthorityFile, OnlyASmallRegularFileOrNoneMayBeRead) {
    Folder folder;
    std::ofstream(folder.path() + "/cookie") << std::string(64, 'c');
    std::ofstream(folder.path() + "/largest")
        << std::string(platform::x11::kLargestAuthorityFileBytes, 'c');
    std::ofstream(folder.path() + "/huge")
        << std::string(platform::x11::kLargestAuthorityFileBytes + 1, 'c');
    EXPECT_TRUE(isUsableAuthorityFile(folder.path() + "/cookie"));
    EXPECT_TRUE(isUsableAuthorityFile(folder.path() + "/largest"));
    EXPECT_FALSE(isUsableAuthorityFile(folder.path() + "/huge"));
    EXPECT_TRUE(isUsableAuthorityFile(folder.path() + "/missing"));  // no cookie offered
    EXPECT_TRUE(isUsableAuthorityFile(""));
    for (const auto& [what, path] : test_support::nonRegularFiles(folder.path())) {
        EXPECT_FALSE(isUsableAuthorityFile(path)) << what;
    }
}

TEST(AuthorityFile, IsTheOneLibXauReads) {
    const char* previous = std::getenv("XAUTHORITY");
    const std::string saved = previous != nullptr ? previous : "";
    setenv("XAUTHORITY", "/tmp/some-authority", 1);
    EXPECT_EQ(platform::x11::authorityFilePath(), "/tmp/some-authority");
    if (previous != nullptr) {
        setenv("XAUTHORITY", saved.c_str(), 1);
    } else {
        unsetenv("XAUTHORITY");
    }
}

TEST(WithinDeadline, HandsBackWhatFinishesInTime) {
    const std::optional<int> answer = platform::x11::withinDeadline<int>(10s, [] { return 42; });
    EXPECT_EQ(answer, 42);
}

TEST(WithinDeadline, GivesUpOnWorkThatDoesNotFinishAndLeavesItAlone) {
    // The work waits for the test; the short deadline passes first.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto destroyed = std::make_shared<std::promise<void>>();
    struct Result {
        std::shared_ptr<std::promise<void>> onDestruction;
        ~Result() {
            if (onDestruction) {
                onDestruction->set_value();
            }
        }
        Result(std::shared_ptr<std::promise<void>> p) : onDestruction(std::move(p)) {}
        Result(Result&& other) noexcept : onDestruction(std::move(other.onDestruction)) {}
    };
    const auto answer = platform::x11::withinDeadline<std::unique_ptr<Result>>(50ms, [=] {
        released.wait();
        return std::make_unique<Result>(destroyed);
    });
    EXPECT_FALSE(answer);
    // Released late, the work finishes on its own thread, which disposes of its result.
    std::future<void> disposed = destroyed->get_future();
    release->set_value();
    EXPECT_EQ(disposed.wait_for(60s), std::future_status::ready);
}

// A connection whose far end never answers: the near end's read would wait for ever.
struct SilentConnection {
    SilentConnection() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }
    ~SilentConnection() {
        close(ends[0]);
        close(ends[1]);
    }
    int ends[2] = {-1, -1};
};

TEST(ServerDeadline, ShutsDownAConnectionWhoseServerDoesNotAnswerInTime) {
    SilentConnection connection;
    platform::x11::ServerDeadline deadline(connection.ends[0], 50ms);
    const auto wait = deadline.start();
    char byte = 0;
    // Woken by the shutdown: the end of the connection.
    EXPECT_EQ(read(connection.ends[0], &byte, 1), 0);
    EXPECT_TRUE(deadline.expired());
}

TEST(ServerDeadline, LeavesAConnectionThatAnswersInTimeAlone) {
    SilentConnection connection;
    {
        platform::x11::ServerDeadline deadline(connection.ends[0], 10s);
        {
            const auto wait = deadline.start();
            const auto nested = deadline.start();  // a call within a call
        }
        const auto again = deadline.start();
        EXPECT_FALSE(deadline.expired());
    }
    const char byte = 'x';
    EXPECT_EQ(write(connection.ends[1], &byte, 1), 1);
    char got = 0;
    EXPECT_EQ(read(connection.ends[0], &got, 1), 1);
    EXPECT_EQ(got, 'x');
}

}  // namespace

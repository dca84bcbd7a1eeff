// Which output paths a recording may replace.
#include "platform/media_writer/output_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace platform::media_writer {
namespace {

namespace fs = std::filesystem;

class OutputPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("output-path-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (socket_ >= 0) {
            close(socket_);
        }
        fs::remove_all(dir_);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    void makeSocket(const std::string& path) {
        socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    fs::path dir_;
    int socket_ = -1;
};

TEST_F(OutputPathTest, OnlyARegularFileOrNothingMayBeReplaced) {
    std::ofstream(at("file.mp4")) << "older";
    fs::create_directory(at("folder"));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    makeSocket(at("socket"));
    fs::create_symlink("/dev/null", at("to-device"));
    fs::create_symlink(at("file.mp4"), at("to-file"));
    fs::create_symlink(at("folder"), at("to-folder"));
    fs::create_symlink(at("nothing"), at("dangling"));
    fs::create_symlink(at("loop"), at("loop"));
    std::ofstream(at("plain")) << "x";

    const std::optional<std::string> ok;
    struct Case {
        std::string path;
        std::optional<std::string> refusal;
    } cases[] = {
        {at("new.mp4"), ok},
        {at("file.mp4"), ok},
        {at("to-file"), ok},
        {at("dangling"), ok},
        {at("missing-folder/new.mp4"), ok},  // creating the file reports it
        {at("folder"), "Is a directory"},
        {at("to-folder"), "Is a directory"},
        {at("fifo"), "Not a regular file"},
        {at("socket"), "Not a regular file"},
        {at("to-device"), "Not a regular file"},
        {"/dev/null", "Not a regular file"},
        {at("loop"), "Too many levels of symbolic links"},
        {at("plain/new.mp4"), "Not a directory"},
        {at("file.mp4") + std::string(1, '\0') + ".mp4", "Path contains a NUL character"},
        // A line break would split the tool's one-line outcome and forge another line.
        {at("x.mp4\nIOS_DEVICE_DISCONNECTED"), "Path contains a control character"},
        {at("x.mp4\r"), "Path contains a control character"},
        {at("tab\t.mp4"), "Path contains a control character"},
        {at("\x1b[2Jx.mp4"), "Path contains a control character"},
        {at("x\x7f.mp4"), "Path contains a control character"},
        {at("caf\xc3\xa9.mp4"), ok},  // other bytes are the file system's business
    };
    for (const auto& c : cases) {
        const auto refusal = outputPathRefusal(c.path);
        EXPECT_EQ(refusal ? std::optional(refusal->description) : std::nullopt, c.refusal)
            << c.path;
    }
}

TEST_F(OutputPathTest, AFileLockedByAnotherRecordingIsRefusedUntilTheLockGoes) {
    std::ofstream(at("busy.mp4")) << "being recorded";
    fs::create_symlink(at("busy.mp4"), at("to-busy"));
    const int recording = open(at("busy.mp4").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(recording, 0);
    ASSERT_EQ(flock(recording, LOCK_EX | LOCK_NB), 0);  // as a running recorder holds it
    for (const char* name : {"busy.mp4", "to-busy"}) {
        const auto refusal = outputPathRefusal(at(name));
        EXPECT_EQ(refusal, platform::Failure{"The file is being written by another recording"})
            << name;
    }
    close(recording);
    EXPECT_EQ(outputPathRefusal(at("busy.mp4")), std::nullopt);
}

}  // namespace
}  // namespace platform::media_writer

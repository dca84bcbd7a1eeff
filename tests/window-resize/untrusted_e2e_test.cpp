// An X server with access control, where the tool connects with an untrusted cookie
// (the SECURITY extension): moves would silently do nothing, so it is not trusted.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"  // GCC 12 false positive in string operator+
#endif

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/non_regular_files.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

std::string randomCookie() {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        char buffer[3];
        std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(random.get()));
        hex += buffer;
    }
    return hex;
}

test_support::RunOptions withAuthority(const std::string& display, const std::string& file) {
    test_support::RunOptions options;
    options.setEnv["DISPLAY"] = display;
    options.setEnv["XAUTHORITY"] = file;
    return options;
}

void stop(std::unique_ptr<test_support::Child>& child) {
    if (child) {
        child->signal(SIGTERM);
        child->wait(5s);
        child.reset();
    }
}

class UntrustedConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/window-resize-auth-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const std::string cookie = randomCookie();
        const std::string xauth = test_support::programPath("xauth");
        // The server accepts every cookie in its file whatever display number it names.
        ASSERT_EQ(test_support::run({xauth, "-q", "-f", dir_ + "/server", "add", ":0", ".", cookie})
                      .status,
                  0);
        server_ = std::make_unique<test_support::Child>(std::vector<std::string>{
            test_support::programPath("Xvfb"), "-displayfd", "1", "-auth", dir_ + "/server",
            "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
        const auto number = server_->readLine(30s);
        ASSERT_TRUE(number && !number->empty());
        display_ = ":" + *number;
        trusted_ = dir_ + "/trusted";
        untrusted_ = dir_ + "/untrusted";
        ASSERT_EQ(
            test_support::run({xauth, "-q", "-f", trusted_, "add", display_, ".", cookie}).status,
            0);
        manager_ = std::make_unique<test_support::Child>(
            std::vector<std::string>{test_support::programPath("openbox"), "--sm-disable"},
            withAuthority(display_, trusted_));
        ASSERT_EQ(test_support::run({xauth, "-q", "-f", untrusted_, "generate", display_, ".",
                                     "untrusted", "timeout", "0"},
                                    withAuthority(display_, trusted_))
                      .status,
                  0);
    }

    void TearDown() override {
        stop(manager_);
        stop(server_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    test_support::RunResult checkPermission(const std::string& authority) {
        return test_support::run(
            {test_support::toolPath("velmora-window-resize"), "--check-permission"},
            withAuthority(display_, authority));
    }

    std::string dir_;
    std::string display_;
    std::string trusted_;
    std::string untrusted_;
    std::unique_ptr<test_support::Child> server_;
    std::unique_ptr<test_support::Child> manager_;
};

TEST_F(UntrustedConnection, IsNotTrustedWhileATrustedOneIs) {
    // The trusted connection proves the manager is up before the untrusted one is judged.
    // A loaded machine may take seconds to start it: 30 s and more is far beyond that.
    std::string trustedAnswer;
    for (int i = 0; i < 300 && trustedAnswer != R"({"success":true})"; ++i) {
        trustedAnswer = checkPermission(trusted_).out;
        if (trustedAnswer != R"({"success":true})") {
            usleep(100000);
        }
    }
    EXPECT_EQ(trustedAnswer, R"({"success":true})");
    const auto result = checkPermission(untrusted_);
    EXPECT_EQ(result.out, R"({"reason":"permission","success":false})");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST_F(UntrustedConnection, AnAuthorityFileThatIsNoSmallRegularFileMeansNoPermission) {
    // Read by libXau, /dev/zero gives endless empty entries and a FIFO never ends; a file
    // of random bytes holds no cookie, so the server refuses the connection, and libxcb's
    // "Authorization required" must not reach standard error.
    std::vector<test_support::NamedPath> files = test_support::nonRegularFiles(dir_);
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string noise(4096, '\0');
    random.read(noise.data(), static_cast<std::streamsize>(noise.size()));
    std::ofstream(dir_ + "/noise") << noise;
    files.push_back({"Noise", dir_ + "/noise"});
    std::ofstream(dir_ + "/huge") << std::string(2 * 1024 * 1024, 'x');
    files.push_back({"Huge", dir_ + "/huge"});
    const std::string request =
        R"({"windowId":4194305,"expected":{"x":0,"y":0,"width":300,"height":200},)"
        R"("target":{"x":10,"y":10,"width":300,"height":200}})";
    for (const auto& [what, path] : files) {
        for (const std::string& argument : {std::string("--check-permission"), request}) {
            test_support::RunOptions options = withAuthority(display_, path);
            options.timeout = 30s;
            const auto result = test_support::run(
                {test_support::toolPath("velmora-window-resize"), argument}, options);
            EXPECT_EQ(result.out, R"({"reason":"permission","success":false})") << what;
            EXPECT_EQ(result.err, "") << what;
            EXPECT_EQ(result.status, 0) << what;
        }
    }
    // The same server with the right cookie trusts the tool.
    std::string trustedAnswer;
    for (int i = 0; i < 50 && trustedAnswer != R"({"success":true})"; ++i) {
        trustedAnswer = checkPermission(trusted_).out;
        if (trustedAnswer != R"({"success":true})") {
            usleep(100000);
        }
    }
    EXPECT_EQ(trustedAnswer, R"({"success":true})");
}

}  // namespace

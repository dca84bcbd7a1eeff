// The built monitor on a private Xvfb server, with keys injected through XTest by
// the key injector helper.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/clock.h"
#include "tests/support/non_regular_files.h"
#include "tests/support/process.h"
#include "tests/support/xserver.h"

namespace {

using namespace std::chrono_literals;
using test_support::Child;
using test_support::RunOptions;
using test_support::XServer;

const std::string kMonitor = test_support::toolPath("tessaloop-shortcut-monitor");

struct KeyLine {
    std::string raw;
    common::json::Object object;
    std::string key() const { return *object.at("key").asString(); }
    std::vector<std::string> mods() const {
        std::vector<std::string> names;
        for (const common::json::Value& v : *object.at("mods").asArray()) {
            names.push_back(*v.asString());
        }
        return names;
    }
};

struct NoDisplayCase {
    std::vector<std::string> arguments;
    std::string out;
};
using NoDisplayCaseList = std::vector<NoDisplayCase>;

class MonitorOnX : public ::testing::Test {
  protected:
    void SetUp() override { startServer(XServer::Options{}); }

    void startServer(const XServer::Options& options) {
        server_ = std::make_unique<XServer>(options);
        ASSERT_TRUE(server_->ok()) << "Xvfb did not start";
        env_ = RunOptions{};
        env_.setEnv["DISPLAY"] = server_->display();
    }

    void startMonitor() {
        monitor_ = std::make_unique<Child>(std::vector<std::string>{kMonitor}, env_);
        ASSERT_EQ(monitor_->readLine(10s), "READY");
    }

    // Sends one command to the injector and waits for the server to have handled it.
    void inject(const std::string& command, const std::string& answer = "ok",
                std::chrono::seconds timeout = 10s) {
        if (!injector_) {
            injector_ =
                std::make_unique<Child>(std::vector<std::string>{SHORTCUT_KEY_INJECTOR}, env_);
        }
        injector_->write(command + "\n");
        ASSERT_EQ(injector_->readLine(timeout), answer) << command;
    }

    // Sends many commands to the injector at once, then waits until the server has
    // handled every one of them.
    void injectAll(const std::vector<std::string>& commands) {
        if (!injector_) {
            injector_ =
                std::make_unique<Child>(std::vector<std::string>{SHORTCUT_KEY_INJECTOR}, env_);
        }
        std::string batch;
        for (const std::string& command : commands) {
            batch += command + "\n";
        }
        injector_->write(batch);
        for (const std::string& command : commands) {
            ASSERT_EQ(injector_->readLine(60s), "ok") << command;
        }
    }

    // The next line as "KEY+mods", such as "K+ctrl+shift"; nullopt when none comes.
    std::optional<std::string> nextShortcut() {
        const std::optional<std::string> line = monitor_->readLine(60s);
        if (!line) {
            return std::nullopt;
        }
        auto value =
            common::json::readDocument(line->substr(std::min<std::size_t>(4, line->size())));
        if (line->rfind("KEY ", 0) != 0 || !value || !value->isObject()) {
            return "not a KEY line: " + *line;
        }
        const KeyLine key{*line, *value->asObject()};
        std::string text = key.key();
        for (const std::string& mod : key.mods()) {
            text += "+" + mod;
        }
        return text;
    }

    // The lines up to the one of F5, which the caller pressed as the end mark (so a line
    // that never comes costs no wait), appended to `shortcuts`.
    void readUntilTheEndMark(std::vector<std::string>& shortcuts) {
        while (const std::optional<std::string> shortcut = nextShortcut()) {
            if (*shortcut == "F5") {
                return;
            }
            shortcuts.push_back(*shortcut);
        }
        shortcuts.push_back("no end mark");
    }

    std::vector<std::string> shortcutsUntilTheEndMark() {
        std::vector<std::string> shortcuts;
        readUntilTheEndMark(shortcuts);
        return shortcuts;
    }

    KeyLine nextKeyLine() {
        const std::optional<std::string> line = monitor_->readLine(10s);
        EXPECT_TRUE(line) << "no line; stderr so far unknown";
        KeyLine result;
        result.raw = line.value_or("");
        EXPECT_EQ(result.raw.rfind("KEY ", 0), 0u) << result.raw;
        if (result.raw.size() > 4) {
            auto value = common::json::readDocument(result.raw.substr(4));
            EXPECT_TRUE(value && value->isObject()) << result.raw;
            if (value && value->isObject()) {
                result.object = *value->asObject();
            }
        }
        return result;
    }

    // Presses F5 (always a shortcut) and expects it as the very next line, which shows
    // that nothing was written for the presses before it.
    void expectNothingSinceLastLine() {
        inject("key F5");
        const KeyLine line = nextKeyLine();
        EXPECT_EQ(line.key(), "F5") << line.raw;
    }

    void runOnDisplay(const std::vector<std::string>& argv) {
        const auto result = test_support::run(argv, env_);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    std::unique_ptr<XServer> server_;
    RunOptions env_;
    std::unique_ptr<Child> monitor_;
    std::unique_ptr<Child> injector_;
};

TEST_F(MonitorOnX, ReportsShortcutsAndOnlyShortcuts) {
    startMonitor();
    const double before = platform::wallClockSeconds() * 1000.0;
    inject("key Control_L+Shift_L+k");
    const KeyLine ctrlShiftK = nextKeyLine();
    const double after = platform::wallClockSeconds() * 1000.0;
    EXPECT_NE(ctrlShiftK.raw.find(R"("key":"K")"), std::string::npos) << ctrlShiftK.raw;
    EXPECT_NE(ctrlShiftK.raw.find(R"("mods":["ctrl","shift"])"), std::string::npos)
        << ctrlShiftK.raw;
    EXPECT_EQ(ctrlShiftK.object.size(), 5u);
    EXPECT_EQ(ctrlShiftK.object.at("secure"), common::json::Value(false));
    EXPECT_EQ(ctrlShiftK.object.at("repeat"), common::json::Value(false));
    const double t = ctrlShiftK.object.at("t").numberAsDouble().value_or(0);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);

    inject("key Super_L+Shift_L+k");
    const KeyLine superShiftK = nextKeyLine();
    EXPECT_EQ(superShiftK.key(), "K");
    EXPECT_NE(superShiftK.raw.find(R"("mods":["shift","cmd"])"), std::string::npos)
        << superShiftK.raw;

    inject("key k");
    inject("key Shift_L+k");
    inject("key Alt_L+k");
    inject("key Alt_L+Shift_L+k");
    inject("key Escape");
    inject("key space");
    expectNothingSinceLastLine();

    inject("key Shift_L+Escape");
    const KeyLine shiftEscape = nextKeyLine();
    EXPECT_EQ(shiftEscape.key(), "Escape");
    EXPECT_EQ(shiftEscape.mods(), std::vector<std::string>{"shift"});

    inject("key F5");
    const KeyLine f5 = nextKeyLine();
    EXPECT_EQ(f5.key(), "F5");
    EXPECT_NE(f5.raw.find(R"("mods":[])"), std::string::npos) << f5.raw;

    inject("key Control_L+slash");
    const KeyLine slash = nextKeyLine();
    EXPECT_NE(slash.raw.find(R"("key":"\/")"), std::string::npos) << slash.raw;
    EXPECT_EQ(slash.key(), "/");

    inject("key Control_L+Alt_L+Shift_L+Super_L+KP_Enter");
    const KeyLine enter = nextKeyLine();
    EXPECT_EQ(enter.key(), "Return");
    EXPECT_EQ(enter.mods(), (std::vector<std::string>{"ctrl", "alt", "shift", "cmd"}));

    // Keys without a name: keypad digits, modifiers alone.
    inject("key Control_L+KP_7");
    inject("key Control_L+Super_L");
    expectNothingSinceLastLine();
}

TEST_F(MonitorOnX, AHeldShortcutGivesOneLine) {
    startMonitor();
    inject("down Control_L+Shift_L+k");
    // Longer than the server's auto-repeat delay, so that repeats are generated.
    std::this_thread::sleep_for(1200ms);
    inject("up Control_L+Shift_L+k");
    EXPECT_EQ(nextKeyLine().key(), "K");
    expectNothingSinceLastLine();
}

TEST_F(MonitorOnX, NamesKeysAfterTheCurrentLayout) {
    startMonitor();
    // X key code 29 is the position of the US "Y", 20 that of "-", 47 that of ";".
    inject("key Control_L+#29");
    EXPECT_EQ(nextKeyLine().key(), "Y");
    runOnDisplay({"/usr/bin/setxkbmap", "de"});
    inject("key Control_L+#29");
    EXPECT_EQ(nextKeyLine().key(), "Z");
    inject("key Control_L+#20");  // sharp s: falls back to the US name
    EXPECT_EQ(nextKeyLine().key(), "-");
    inject("key Control_L+#47");  // o with diaeresis: falls back too
    EXPECT_EQ(nextKeyLine().key(), ";");
    runOnDisplay({"/usr/bin/setxkbmap", "us"});
    inject("key Control_L+#29");
    EXPECT_EQ(nextKeyLine().key(), "Y");
}

// How many of `expected` came, in order, and where `got` first differs.
::testing::AssertionResult sameShortcuts(const std::vector<std::string>& got,
                                         const std::vector<std::string>& expected) {
    std::size_t same = 0;
    while (same < got.size() && same < expected.size() && got[same] == expected[same]) {
        ++same;
    }
    if (same == got.size() && same == expected.size()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << got.size() << " lines for " << expected.size() << " shortcuts; the first " << same
           << " match, then line " << same << " is " << (same < got.size() ? got[same] : "missing")
           << " for " << (same < expected.size() ? expected[same] : "nothing");
}

struct BacklogCase {
    const char* name;
    bool stopped;  // SIGSTOP while the presses come; otherwise nobody reads its output
};

// Presses that the monitor cannot handle as they come, because it is stopped or because
// its output is not read (the pipe fills after some 700 lines and the monitor waits to
// write), are reported, each one and in order, once it goes on. Ctrl, Ctrl+Shift and
// typed capitals change the modifiers with nearly every press.
//
// Presses that come while it catches up follow them: while its output is read again
// line by line; once the stopped monitor has caught up (the X server itself may drop
// presses that come while it still passes on a stopped client's backlog).
TEST_F(MonitorOnX, ReportsEveryPressOfABacklogInOrder) {
    const BacklogCase cases[] = {
        {"stopped", true},
        {"output not read", false},
    };
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (const BacklogCase& c : cases) {
        SCOPED_TRACE(c.name);
        startMonitor();
        if (c.stopped) {
            monitor_->signal(SIGSTOP);
        }
        std::vector<std::string> commands;
        std::vector<std::string> backlog;
        for (std::size_t i = 0; i < 1200; ++i) {
            const char letter = letters[i % letters.size()];
            commands.push_back(std::string("key Control_L+") + letter);
            backlog.push_back(std::string(1, static_cast<char>(std::toupper(letter))) + "+ctrl");
            commands.push_back(std::string("key Shift_L+") + letters[(i * 7) % letters.size()]);
            if (i % 4 == 3) {
                const char digit = static_cast<char>('0' + i % 10);
                commands.push_back(std::string("key Control_L+Shift_L+") + digit);
                backlog.push_back(std::string(1, digit) + "+ctrl+shift");
            }
        }
        injectAll(commands);

        std::vector<std::string> expected = backlog;
        std::vector<std::string> got;
        if (c.stopped) {
            inject("key F5");
            monitor_->signal(SIGCONT);
            readUntilTheEndMark(got);
        }
        bool catchingUp = !c.stopped;
        for (int i = 0; i < 10; ++i) {
            // 500 of the 1500 lines in all, so that the monitor is still catching up.
            for (int line = 0; catchingUp && line < 50; ++line) {
                const std::optional<std::string> shortcut = nextShortcut();
                catchingUp = shortcut.has_value();
                got.push_back(shortcut.value_or("missing"));
            }
            inject("key Control_L+Shift_L+j");
            expected.push_back("J+ctrl+shift");
        }
        inject("key F5");
        readUntilTheEndMark(got);
        EXPECT_TRUE(sameShortcuts(got, expected));
        monitor_->write("stop\n");
        EXPECT_EQ(monitor_->wait(30s).status, 0);
    }
}

// The layout group is the one in effect at each press, however late the press is handled.
TEST_F(MonitorOnX, NamesEachPressAfterTheLayoutGroupOfItsTime) {
    runOnDisplay({"/usr/bin/setxkbmap", "-layout", "us,de", "-option", "grp:alt_shift_toggle"});
    // X key code 29 is the position of the US "Y", the German "Z".
    const std::vector<std::string> presses = {"key Control_L+#29", "key Alt_L+Shift_L",
                                              "key Control_L+#29", "key Shift_L+Alt_L",
                                              "key Control_L+#29", "key F5"};
    const std::vector<std::string> expected = {"Y+ctrl", "Z+ctrl", "Y+ctrl"};
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "running");
        startMonitor();
        if (stopped) {
            monitor_->signal(SIGSTOP);
        }
        injectAll(presses);
        if (stopped) {
            monitor_->signal(SIGCONT);
        }
        EXPECT_TRUE(sameShortcuts(shortcutsUntilTheEndMark(), expected));
        monitor_->write("stop\n");
        EXPECT_EQ(monitor_->wait(30s).status, 0);
    }
}

TEST_F(MonitorOnX, WritesNothingWhileAnotherClientHoldsAKeyboardGrab) {
    startMonitor();
    inject("grab", "grabbed");
    inject("key Control_L+j");
    inject("key F6");
    inject("ungrab");
    inject("key Control_L+h");
    EXPECT_EQ(nextKeyLine().key(), "H");
}

TEST_F(MonitorOnX, ResumesAfterAGrabWhoseEndWentUnannounced) {
    startMonitor();
    // The grabbing window takes the focus, so the ungrab moves no focus and sends nothing.
    inject("grab-own", "grabbed");
    inject("key Control_L+j");
    inject("ungrab");
    // Closing the window moves the focus back in the ordinary way: no grab is in effect.
    inject("close");
    inject("key Control_L+h");
    EXPECT_EQ(nextKeyLine().key(), "H");
}

TEST_F(MonitorOnX, FollowsTheActiveWindowUnderAWindowManager) {
    startServer(XServer::Options{.windowManager = true});
    // The injector waits up to 30 s for the manager to activate its window.
    inject("window", "active", 40s);
    startMonitor();
    inject("key Control_L+k");
    EXPECT_EQ(nextKeyLine().key(), "K");
    inject("grab", "grabbed");
    inject("key Control_L+j");
    inject("ungrab");
    inject("key Control_L+h");
    EXPECT_EQ(nextKeyLine().key(), "H");
}

TEST_F(MonitorOnX, StopsOnStopWithSpacesAndTabs) {
    startMonitor();
    monitor_->write("STOP\nstop now\n\n");
    expectNothingSinceLastLine();  // still running
    monitor_->write(" \tstop\t \n");
    const auto result = monitor_->wait(10s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.signal, 0);
}

TEST_F(MonitorOnX, StopsWhenInputCloses) {
    startMonitor();
    monitor_->closeInput();
    const auto result = monitor_->wait(10s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.signal, 0);
}

TEST_F(MonitorOnX, EndsQuietlyWhenTheDisplayGoesAway) {
    startMonitor();
    inject("key F5");
    EXPECT_EQ(nextKeyLine().key(), "F5");
    injector_.reset();
    server_.reset();
    const auto result = monitor_->wait(10s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.signal, 0);
    const std::string& out = monitor_->outSoFar();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.rfind("READY\nKEY ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST_F(MonitorOnX, SelfTestAndPermissionChecksOnADisplay) {
    auto selfTest = test_support::run({kMonitor, "--self-test"}, env_);
    EXPECT_EQ(selfTest.out, "K -> K\nReturn -> Return\nsecureInput=false\nSELFTEST ok\n");
    EXPECT_EQ(selfTest.status, 0);

    // The self-test row comes first wherever it stands.
    selfTest = test_support::run({kMonitor, "--check-permission", "--self-test"}, env_);
    EXPECT_EQ(selfTest.out.substr(0, 7), "K -> K\n");

    const auto check = test_support::run({kMonitor, "--check-permission", "extra"}, env_);
    EXPECT_EQ(check.out, "PERMISSION granted\n");
    EXPECT_EQ(check.status, 0);
    const auto request = test_support::run({kMonitor, "--request-permission"}, env_);
    EXPECT_EQ(request.out, "PERMISSION granted\n");
    EXPECT_EQ(request.status, 0);
}

TEST_F(MonitorOnX, AnAuthorityFileThatIsNoSmallRegularFileMeansNoAccess) {
    // Read by libXau, /dev/zero gives endless empty entries and a FIFO never ends.
    char pattern[] = "/tmp/monitor-authority-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::vector<test_support::NamedPath> files = test_support::nonRegularFiles(dir);
    std::ofstream(dir + "/huge") << std::string(2 * 1024 * 1024, 'x');
    files.push_back({"Huge", dir + "/huge"});
    const NoDisplayCaseList cases = {
        {{}, "UNAVAILABLE no-permission\n"},
        {{"--check-permission"}, "PERMISSION denied\n"},
        {{"--self-test"}, "K -> K\nReturn -> Return\nsecureInput=false\nSELFTEST ok\n"},
    };
    for (const auto& [what, path] : files) {
        for (const auto& [arguments, out] : cases) {
            std::vector<std::string> argv{kMonitor};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            RunOptions options = env_;
            options.setEnv["XAUTHORITY"] = path;
            options.timeout = 30s;
            const auto result = test_support::run(argv, options);
            EXPECT_EQ(result.out, out) << what;
            EXPECT_EQ(result.err, "") << what;
            EXPECT_EQ(result.status, 0) << what;
        }
    }
    // Bytes that hold no cookie are harmless: this server asks for none.
    std::ofstream(dir + "/noise") << std::string("\x01\x00\x00\x04noise\xff\xff", 11);
    RunOptions options = env_;
    options.setEnv["XAUTHORITY"] = dir + "/noise";
    EXPECT_EQ(test_support::run({kMonitor, "--check-permission"}, options).out,
              "PERMISSION granted\n");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// 200 MB without a line feed ("stop" at its start): the line is over the cap and
// discarded up to its line feed, never held; the monitor keeps reporting, and a "stop"
// after it still stops.
TEST_F(MonitorOnX, AnEndlessInputLineIsDiscardedWithoutGrowingTheMonitor) {
    startMonitor();
    const std::string piece(1 << 20, ' ');
    monitor_->write("stop");
    for (int i = 0; i < 200; ++i) {
        monitor_->write(piece);
    }
    monitor_->write("\n");
    expectNothingSinceLastLine();  // still running
    monitor_->write("stop\n");
    const auto result = monitor_->wait(10s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.signal, 0);
    // Holding the line took more than 200 MB; the monitor alone takes far less.
    EXPECT_LT(result.peakResidentKilobytes, 100 * 1024);
}

TEST(MonitorWithoutDisplay, ReportsNoAccess) {
    const NoDisplayCase cases[] = {
        {{}, "UNAVAILABLE no-permission\n"},
        {{"--unknown"}, "UNAVAILABLE no-permission\n"},
        {{"--check-permission"}, "PERMISSION denied\n"},
        {{"--request-permission"}, "PERMISSION denied\n"},
        {{"--self-test"}, "K -> K\nReturn -> Return\nsecureInput=false\nSELFTEST ok\n"},
    };
    for (const NoDisplayCase& c : cases) {
        std::vector<std::string> argv{kMonitor};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        RunOptions options;
        options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        options.timeout = 20s;
        const auto result = test_support::run(argv, options);
        EXPECT_EQ(result.out, c.out) << c.arguments.size();
        EXPECT_EQ(result.status, 0);
    }
}

}  // namespace

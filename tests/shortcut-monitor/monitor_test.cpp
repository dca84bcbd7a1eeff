#include "shortcut-monitor/monitor.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "common/json.h"
#include "platform/keyboard/fake_keyboard.h"
#include "shortcut-monitor/command_line.h"

namespace shortcut_monitor {
namespace {

using platform::keyboard::EventType;
using platform::keyboard::FakeDesktopKeyboard;
using platform::keyboard::KeyEvent;
namespace flag = platform::keyboard::flag;

constexpr std::int64_t kK = 40;
constexpr std::int64_t kEscape = 53;
constexpr std::int64_t kF5 = 96;

KeyEvent keyDown(std::int64_t code, std::uint64_t flags = 0, std::int64_t autorepeat = 0) {
    return KeyEvent{EventType::keyDown, code, flags, autorepeat};
}

// Runs the monitor on fakes; the "run loop" delivers the test's events in order.
class MonitorTest : public ::testing::Test {
  protected:
    void runWith(std::vector<KeyEvent> events) {
        MonitorPlatform platform{
            .preflightListenEventAccess = [this] { return access; },
            .openKeyboard = [this]() -> std::unique_ptr<platform::keyboard::DesktopKeyboard> {
                if (!keyboardAvailable) {
                    return nullptr;
                }
                keyboard = std::make_unique<FakeDesktopKeyboard>();
                keyboard->tapFails = tapFails;
                keyboard->fakeLayout.units = layout;
                keyboard->fakeSecureInput.answers = secureAnswers;
                return keyboard->borrow();
            },
            .startInputReader = [this] { lines.push_back("<reader>"); },
            .runMainLoop =
                [this, events] {
                    ASSERT_NE(keyboard->tap, nullptr);
                    for (const KeyEvent& event : events) {
                        keyboard->tap->deliver(event);
                    }
                },
            .wallClockSeconds = [] { return 1700000000.0625; },
            .emit = [this](std::string_view line) { lines.emplace_back(line); },
        };
        status = runMonitor(platform);
    }

    // Just the "KEY " lines, decoded.
    std::vector<common::json::Value> keyObjects() const {
        std::vector<common::json::Value> objects;
        for (const std::string& line : lines) {
            if (line.rfind("KEY ", 0) == 0) {
                auto value = common::json::readDocument(line.substr(4));
                EXPECT_TRUE(value) << line;
                objects.push_back(value.value_or(common::json::Value{}));
            }
        }
        return objects;
    }

    std::vector<std::string> keyNames() const {
        std::vector<std::string> names;
        for (const common::json::Value& object : keyObjects()) {
            names.push_back(*object.find("key")->asString());
        }
        return names;
    }

    bool access = true;
    bool keyboardAvailable = true;
    bool tapFails = false;
    std::map<std::uint16_t, std::u16string> layout;
    std::vector<bool> secureAnswers;
    std::unique_ptr<FakeDesktopKeyboard> keyboard;  // made when the monitor asks for it
    std::vector<std::string> lines;
    int status = -1;
};

TEST_F(MonitorTest, WithoutAccessSaysSoAndMakesNoTap) {
    access = false;
    runWith({});
    EXPECT_EQ(lines, std::vector<std::string>{"UNAVAILABLE no-permission"});
    EXPECT_EQ(keyboard, nullptr);
    EXPECT_EQ(status, 0);
}

TEST_F(MonitorTest, ReportsATapThatCannotBeMade) {
    tapFails = true;
    runWith({});
    EXPECT_EQ(lines, std::vector<std::string>{"UNAVAILABLE tap-failed"});
    EXPECT_EQ(status, 0);

    lines.clear();
    keyboardAvailable = false;
    runWith({});
    EXPECT_EQ(lines, std::vector<std::string>{"UNAVAILABLE tap-failed"});
}

TEST_F(MonitorTest, EnablesTheTapAndStartsTheReaderBeforeReady) {
    runWith({keyDown(kK, flag::control)});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "<reader>");
    EXPECT_EQ(lines[1], "READY");
    EXPECT_EQ(lines[2].rfind("KEY ", 0), 0u);
    EXPECT_EQ(keyboard->tap->mask, 1024u);
    EXPECT_EQ(keyboard->tap->enableCalls, std::vector<bool>{true});
    EXPECT_EQ(status, 0);
}

TEST_F(MonitorTest, WritesTheFiveKeysOfAShortcut) {
    runWith({keyDown(kK, flag::command | flag::shift)});
    const auto objects = keyObjects();
    ASSERT_EQ(objects.size(), 1u);
    const common::json::Object& object = *objects[0].asObject();
    EXPECT_EQ(object.size(), 5u);
    EXPECT_EQ(object.at("key"), common::json::Value("K"));
    EXPECT_EQ(object.at("mods"), common::json::Value(common::json::Array{"shift", "cmd"}));
    EXPECT_EQ(object.at("t").numberAsDouble(), 1700000000.0625 * 1000.0);
    EXPECT_EQ(object.at("secure"), common::json::Value(false));
    EXPECT_EQ(object.at("repeat"), common::json::Value(false));
}

TEST_F(MonitorTest, KeepsPlainTypingOut) {
    runWith({
        keyDown(kK),
        keyDown(kK, flag::shift),
        keyDown(kK, flag::alternate),
        keyDown(kK, flag::alternate | flag::shift | 0x10000),
        keyDown(kEscape),
        keyDown(kEscape, flag::shift),
        keyDown(kF5),
        keyDown(platform::keyboard::kNoVirtualKey, flag::control),
        keyDown(55, flag::command),
        KeyEvent{EventType::keyUp, kK, flag::control, 0},
    });
    EXPECT_EQ(keyNames(), (std::vector<std::string>{"Escape", "F5"}));
}

TEST_F(MonitorTest, NamesKeysAfterTheLayout) {
    layout = {{16, u"z"}, {6, u"y"}, {27, u"\u00df"}};
    runWith({keyDown(16, flag::control), keyDown(6, flag::control), keyDown(27, flag::control)});
    EXPECT_EQ(keyNames(), (std::vector<std::string>{"Z", "Y", "-"}));
}

TEST_F(MonitorTest, DropsAutoRepeats) {
    runWith({keyDown(kK, flag::control), keyDown(kK, flag::control, 1),
             keyDown(kK, flag::control, 1), keyDown(kF5)});
    EXPECT_EQ(keyNames(), (std::vector<std::string>{"K", "F5"}));
}

TEST_F(MonitorTest, ChecksSecureEntryBeforeNamingTheKey) {
    layout = {{kK, u"k"}};
    secureAnswers = {true};
    runWith({keyDown(kK, flag::control)});
    EXPECT_TRUE(keyObjects().empty());
    EXPECT_EQ(keyboard->fakeSecureInput.queries, 1);
    EXPECT_EQ(keyboard->fakeLayout.lookups, 0);
}

TEST_F(MonitorTest, ChecksSecureEntryAgainAfterNamingTheKey) {
    layout = {{kK, u"k"}};
    secureAnswers = {false, true};
    runWith({keyDown(kK, flag::control)});
    EXPECT_TRUE(keyObjects().empty());
    EXPECT_EQ(keyboard->fakeSecureInput.queries, 2);
    EXPECT_EQ(keyboard->fakeLayout.lookups, 1);
}

TEST_F(MonitorTest, NonShortcutsNeedOnlyTheFirstSecureCheck) {
    runWith({keyDown(kK)});
    EXPECT_EQ(keyboard->fakeSecureInput.queries, 1);
}

TEST_F(MonitorTest, SwitchesTheTapBackOnAfterEitherDisableNotification) {
    runWith({
        KeyEvent{EventType::tapDisabledByTimeout, 0, 0, 0},
        keyDown(kF5),
        KeyEvent{EventType::tapDisabledByUserInput, 0, 0, 0},
        keyDown(kF5),
    });
    EXPECT_EQ(keyboard->tap->enableCalls, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(keyNames(), (std::vector<std::string>{"F5", "F5"}));
    // A notification writes nothing of its own.
    EXPECT_EQ(lines.size(), 4u);
}

TEST(KeyLine, EscapesTheSlashAndKeepsTheFraction) {
    const auto line = keyLine("/", {"ctrl"}, 1700000000123.25);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("KEY {", 0), 0u);
    EXPECT_NE(line->find(R"("key":"\/")"), std::string::npos) << *line;
    EXPECT_NE(line->find(R"("mods":["ctrl"])"), std::string::npos) << *line;
    EXPECT_NE(line->find(R"("t":1700000000123.25)"), std::string::npos) << *line;
    EXPECT_EQ(line->find(' ', 4), std::string::npos) << "compact";
    EXPECT_EQ(keyLine("F5", {}, 1.0)->find(R"("mods":[])") != std::string::npos, true);
}

TEST(KeyLine, FailsRatherThanWriteBadNumbersOrText) {
    EXPECT_EQ(keyLine("K", {}, std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(keyLine("\xff", {}, 1.0), std::nullopt);
}

TEST(StopCommand, AcceptsStopWithSpacesAndTabsOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"stop", true},  {"  stop", true},  {"stop\t", true},    {" \t stop \t ", true},
        {"STOP", false}, {"Stop", false},   {"stop now", false}, {"", false},
        {"   ", false},  {"stop\r", false}, {"s top", false},    {"stopp", false},
    };
    for (const auto& [line, stops] : cases) {
        EXPECT_EQ(isStopCommand(line), stops) << '"' << line << '"';
    }
}

TEST(CommandLine, FirstMatchingRowWinsWhereverItStands) {
    using Args = std::vector<std::string>;
    const std::pair<Args, Mode> cases[] = {
        {{}, Mode::monitor},
        {{"--verbose", "x"}, Mode::monitor},
        {{"--self-test"}, Mode::selfTest},
        {{"--check-permission", "--self-test"}, Mode::selfTest},
        {{"--check-permission", "--request-permission"}, Mode::requestPermission},
        {{"junk", "--check-permission"}, Mode::checkPermission},
        {{"--Self-Test"}, Mode::monitor},
        {{"--self-test=1"}, Mode::monitor},
    };
    for (const auto& [args, mode] : cases) {
        EXPECT_EQ(modeFor(args), mode) << args.size();
    }
}

}  // namespace
}  // namespace shortcut_monitor

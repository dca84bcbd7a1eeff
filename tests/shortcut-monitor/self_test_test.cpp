#include "shortcut-monitor/self_test.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/keyboard/fake_keyboard.h"

namespace shortcut_monitor {
namespace {

using Lines = std::vector<std::string>;

struct SelfTestRun {
    Lines lines;
    int status;
};

SelfTestRun runOn(platform::keyboard::KeyboardLayout& layout, bool secure,
                  const ShortcutFilter& filter = isAllowed) {
    platform::keyboard::FakeSecureInput secureInput;
    secureInput.enabled = secure;
    SelfTestRun run;
    run.status = runSelfTest(
        layout, secureInput, [&](std::string_view line) { run.lines.emplace_back(line); }, filter);
    return run;
}

TEST(SelfTest, PassesOnTheRealFilter) {
    platform::keyboard::NoKeyboardLayout layout;
    const SelfTestRun run = runOn(layout, false);
    EXPECT_EQ(run.lines, (Lines{"K -> K", "Return -> Return", "secureInput=false", "SELFTEST ok"}));
    EXPECT_EQ(run.status, 0);
}

TEST(SelfTest, ShowsTheLayoutsNameForKAndTheSecureState) {
    platform::keyboard::FakeKeyboardLayout layout;
    layout.units[40] = u"\u043b";  // a Cyrillic layout: falls back to the US name
    EXPECT_EQ(runOn(layout, true).lines[0], "K -> K");
    EXPECT_EQ(runOn(layout, true).lines[2], "secureInput=true");
    layout.units[40] = u"t";
    EXPECT_EQ(runOn(layout, false).lines[0], "K -> T");
}

TEST(SelfTest, ListsEachFailingCase) {
    platform::keyboard::NoKeyboardLayout layout;
    // Lets shift through as a shortcut modifier for printable keys.
    const auto shiftCounts = [](KeyKind kind, const std::vector<std::string>& mods) {
        return isAllowed(kind, mods) ||
               (kind == KeyKind::printable &&
                std::find(mods.begin(), mods.end(), "shift") != mods.end());
    };
    const SelfTestRun run = runOn(layout, false, shiftCounts);
    EXPECT_EQ(run.lines,
              (Lines{R"(FAIL printable ["shift"])", R"(FAIL printable ["alt", "shift"])", "K -> K",
                     "Return -> Return", "secureInput=false", "SELFTEST failed 2"}));
    EXPECT_EQ(run.status, 1);

    const SelfTestRun never = runOn(layout, false, [](KeyKind, const auto&) { return false; });
    EXPECT_EQ(never.lines.front(), R"(FAIL printable ["cmd"])");
    EXPECT_EQ(never.lines[4], R"(FAIL combinable ["cmd"])");
    EXPECT_EQ(never.lines[5], "FAIL function []");
    EXPECT_EQ(never.lines.back(), "SELFTEST failed 6");
}

}  // namespace
}  // namespace shortcut_monitor

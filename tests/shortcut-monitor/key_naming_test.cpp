#include "shortcut-monitor/key_naming.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/keyboard/fake_keyboard.h"
#include "platform/keyboard/key_event.h"
#include "platform/keyboard/virtual_key_codes.h"

namespace shortcut_monitor {
namespace {

using platform::keyboard::FakeKeyboardLayout;
using platform::keyboard::NoKeyboardLayout;
namespace flag = platform::keyboard::flag;

TEST(KeyTables, HaveTheirSizes) {
    EXPECT_EQ(namedKeys().size(), 35u);
    EXPECT_EQ(ansiKeys().size(), 47u);
    EXPECT_EQ(punctuation().size(), 11u);
    for (const auto& [code, name] : ansiKeys()) {
        EXPECT_FALSE(namedKeys().contains(code)) << code;
    }
}

// Every key the monitor names is one the X keyboard can report, each on its own keycode.
TEST(KeyTables, ReachEveryNamedKeyOnce) {
    std::set<unsigned> seen;
    for (const auto* table : {&namedKeys(), &ansiKeys()}) {
        for (const auto& [code, name] : *table) {
            const auto keycode = platform::keyboard::xKeycodeForVirtualKey(code);
            ASSERT_TRUE(keycode) << name;
            EXPECT_TRUE(seen.insert(*keycode).second) << name;
            EXPECT_EQ(platform::keyboard::virtualKeyForXKeycode(*keycode), code) << name;
        }
    }
    EXPECT_EQ(seen.size(), 82u);
}

struct NameCase {
    std::int64_t code;
    std::optional<std::pair<std::string, KeyKind>> expected;
};

TEST(KeyName, NamesKeysWithoutALayout) {
    const NameCase cases[] = {
        {40, {{"K", KeyKind::printable}}},
        {0, {{"A", KeyKind::printable}}},
        {29, {{"0", KeyKind::printable}}},
        {25, {{"9", KeyKind::printable}}},
        {44, {{"/", KeyKind::printable}}},
        {42, {{"\\", KeyKind::printable}}},
        {50, {{"`", KeyKind::printable}}},
        {36, {{"Return", KeyKind::combinable}}},
        {76, {{"Return", KeyKind::combinable}}},
        {117, {{"ForwardDelete", KeyKind::combinable}}},
        {49, {{"Space", KeyKind::printable}}},
        {53, {{"Escape", KeyKind::combinable}}},
        {122, {{"F1", KeyKind::function}}},
        {96, {{"F5", KeyKind::function}}},
        {111, {{"F12", KeyKind::function}}},
        {90, {{"F20", KeyKind::function}}},
        {65, std::nullopt},  // keypad decimal point
        {55, std::nullopt},  // command key
        {-1, std::nullopt},
        {1000, std::nullopt},
    };
    NoKeyboardLayout layout;
    for (const NameCase& c : cases) {
        EXPECT_EQ(keyName(c.code, layout), c.expected) << c.code;
    }
}

TEST(KeyName, FixedNamesIgnoreTheLayout) {
    FakeKeyboardLayout layout;
    layout.units = {{36, u"x"}, {49, u"y"}, {122, u"z"}};
    EXPECT_EQ(keyName(36, layout)->first, "Return");
    EXPECT_EQ(keyName(49, layout)->first, "Space");
    EXPECT_EQ(keyName(122, layout)->first, "F1");
    EXPECT_EQ(layout.lookups, 0);
}

struct LayoutCase {
    const char* what;
    std::int64_t code;
    std::optional<std::u16string> units;   // what the layout types there
    std::optional<std::string> character;  // layoutCharacter
    std::string name;                      // keyName
};

TEST(LayoutCharacter, FollowsTheLayoutOnlyForAsciiLettersDigitsAndPunctuation) {
    const LayoutCase cases[] = {
        {"US letter", 40, u"k", "K", "K"},
        {"another letter on the key", 40, u"q", "Q", "Q"},
        {"upper-case already", 12, u"A", "A", "A"},
        {"a on Q's key", 12, u"a", "A", "A"},
        {"Y and Z swapped", 16, u"z", "Z", "Z"},
        {"accented letter", 33, u"\u00fc", std::nullopt, "["},
        {"accented capital", 41, u"\u00d6", std::nullopt, ";"},
        {"sharp s becomes two letters", 27, u"\u00df", std::nullopt, "-"},
        {"j with caron upper-cases to J and a combining mark", 38, u"\u01f0", std::nullopt, "J"},
        {"symbol on a digit key", 18, u"&", std::nullopt, "1"},
        {"punctuation on a digit key", 29, u";", ";", ";"},
        {"every punctuation mark", 50, u"\\", "\\", "\\"},
        {"digit on a letter key", 0, u"7", "7", "7"},
        {"other script", 0, u"\u0444", std::nullopt, "A"},
        {"dead key types nothing", 24, u"", std::nullopt, "="},
        {"two units", 1, u"ab", std::nullopt, "S"},
        {"non-BMP character", 2, u"\U0001D400", std::nullopt, "D"},
        {"symbol outside the set", 3, u"+", std::nullopt, "F"},
        {"no layout for the key", 4, std::nullopt, std::nullopt, "H"},
        {"dotless i upper-cases to I", 34, u"\u0131", "I", "I"},
    };
    for (const LayoutCase& c : cases) {
        FakeKeyboardLayout layout;
        if (c.units) {
            layout.units[static_cast<std::uint16_t>(c.code)] = *c.units;
        }
        EXPECT_EQ(layoutCharacter(c.code, layout), c.character) << c.what;
        EXPECT_EQ(keyName(c.code, layout), std::make_pair(c.name, KeyKind::printable)) << c.what;
    }
}

TEST(LayoutCharacter, AcceptsEachPunctuationMark) {
    for (const std::string& mark : punctuation()) {
        FakeKeyboardLayout layout;
        layout.units[40] = std::u16string(1, static_cast<char16_t>(mark[0]));
        EXPECT_EQ(layoutCharacter(40, layout), mark);
    }
}

TEST(Modifiers, ListsNamesInFixedOrder) {
    using Mods = std::vector<std::string>;
    EXPECT_EQ(modifiers(0), Mods{});
    EXPECT_EQ(modifiers(0x10000), Mods{});              // caps lock
    EXPECT_EQ(modifiers(0x800000 | 0x200000), Mods{});  // function key, numeric pad
    EXPECT_EQ(modifiers(flag::control | flag::command | flag::shift),
              (Mods{"ctrl", "shift", "cmd"}));
    EXPECT_EQ(modifiers(flag::command | flag::shift | flag::alternate | flag::control | 0x10000),
              (Mods{"ctrl", "alt", "shift", "cmd"}));
    EXPECT_EQ(modifiers(flag::alternate), Mods{"alt"});
}

struct FilterCase {
    KeyKind kind;
    std::vector<std::string> mods;
    bool allowed;
};

TEST(IsAllowed, TellsShortcutsFromTyping) {
    const FilterCase cases[] = {
        // The self-test's eleven.
        {KeyKind::printable, {}, false},
        {KeyKind::printable, {"shift"}, false},
        {KeyKind::printable, {"alt"}, false},
        {KeyKind::printable, {"alt", "shift"}, false},
        {KeyKind::printable, {"cmd"}, true},
        {KeyKind::printable, {"ctrl"}, true},
        {KeyKind::printable, {"cmd", "shift"}, true},
        {KeyKind::combinable, {}, false},
        {KeyKind::combinable, {"shift"}, true},
        {KeyKind::combinable, {"cmd"}, true},
        {KeyKind::function, {}, true},
        // And around them.
        {KeyKind::printable, {"ctrl", "alt", "shift"}, true},
        {KeyKind::combinable, {"alt"}, true},
        {KeyKind::combinable, {"ctrl"}, true},
        {KeyKind::function, {"ctrl", "alt", "shift", "cmd"}, true},
    };
    for (const FilterCase& c : cases) {
        EXPECT_EQ(isAllowed(c.kind, c.mods), c.allowed)
            << kindName(c.kind) << " with " << c.mods.size() << " modifiers";
    }
}

}  // namespace
}  // namespace shortcut_monitor

#include "shortcut-monitor/key_naming.h"

#include <algorithm>

#include "platform/keyboard/key_event.h"
#include "platform/unicode/case_mapping.h"
#include "platform/unicode/utf16.h"

namespace shortcut_monitor {

std::string_view kindName(KeyKind kind) {
    switch (kind) {
        case KeyKind::printable:
            return "printable";
        case KeyKind::function:
            return "function";
        case KeyKind::combinable:
            return "combinable";
    }
    return "";
}

const std::map<std::int64_t, std::string>& namedKeys() {
    static const std::map<std::int64_t, std::string> table{
        {36, "Return"},    {76, "Return"},  // the keypad's Enter is Return too
        {48, "Tab"},       {49, "Space"},  {51, "Delete"}, {117, "ForwardDelete"},
        {53, "Escape"},    {123, "Left"},  {124, "Right"}, {126, "Up"},
        {125, "Down"},     {115, "Home"},  {119, "End"},   {116, "PageUp"},
        {121, "PageDown"}, {122, "F1"},    {120, "F2"},    {99, "F3"},
        {118, "F4"},       {96, "F5"},     {97, "F6"},     {98, "F7"},
        {100, "F8"},       {101, "F9"},    {109, "F10"},   {103, "F11"},
        {111, "F12"},      {105, "F13"},   {107, "F14"},   {113, "F15"},
        {106, "F16"},      {64, "F17"},    {79, "F18"},    {80, "F19"},
        {90, "F20"},
    };
    return table;
}

const std::map<std::int64_t, std::string>& ansiKeys() {
    static const std::map<std::int64_t, std::string> table{
        {0, "A"},  {11, "B"}, {8, "C"},  {2, "D"},  {14, "E"}, {3, "F"},   {5, "G"},  {4, "H"},
        {34, "I"}, {38, "J"}, {40, "K"}, {37, "L"}, {46, "M"}, {45, "N"},  {31, "O"}, {35, "P"},
        {12, "Q"}, {15, "R"}, {1, "S"},  {17, "T"}, {32, "U"}, {9, "V"},   {13, "W"}, {7, "X"},
        {16, "Y"}, {6, "Z"},  {29, "0"}, {18, "1"}, {19, "2"}, {20, "3"},  {21, "4"}, {23, "5"},
        {22, "6"}, {26, "7"}, {28, "8"}, {25, "9"}, {27, "-"}, {24, "="},  {33, "["}, {30, "]"},
        {41, ";"}, {39, "'"}, {43, ","}, {47, "."}, {44, "/"}, {42, "\\"}, {50, "`"},
    };
    return table;
}

const std::set<std::string>& punctuation() {
    static const std::set<std::string> marks{"-", "=", "[", "]",  ";", "'",
                                             ",", ".", "/", "\\", "`"};
    return marks;
}

std::optional<std::pair<std::string, KeyKind>> keyName(std::int64_t code,
                                                       platform::keyboard::KeyboardLayout& layout) {
    if (auto named = namedKeys().find(code); named != namedKeys().end()) {
        const std::string& name = named->second;
        KeyKind kind = KeyKind::combinable;
        if (name == "Space") {
            kind = KeyKind::printable;
        } else if (name.front() == 'F' && name.size() < 4) {  // F1..F20, not ForwardDelete
            kind = KeyKind::function;
        }
        return std::make_pair(name, kind);
    }
    if (auto ansi = ansiKeys().find(code); ansi != ansiKeys().end()) {
        return std::make_pair(layoutCharacter(code, layout).value_or(ansi->second),
                              KeyKind::printable);
    }
    return std::nullopt;
}

std::optional<std::string> layoutCharacter(std::int64_t code,
                                           platform::keyboard::KeyboardLayout& layout) {
    const std::optional<std::u16string> units = layout.translate(static_cast<std::uint16_t>(code));
    // A dead key types nothing yet; a key that types several units has no one name.
    if (!units || units->size() != 1) {
        return std::nullopt;
    }
    const std::u16string upper = platform::unicode::toUpperFull(*units);
    // One unit both ways: "ß" (which becomes "SS") is out, and so is every mapping to a
    // letter with a combining mark, which would otherwise pass as its ASCII base letter.
    if (upper.size() != 1) {
        return std::nullopt;
    }
    const char16_t c = upper.front();
    if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) {
        return std::string(1, static_cast<char>(c));
    }
    std::string text = platform::unicode::toUtf8(upper);
    if (punctuation().contains(text)) {
        return text;
    }
    return std::nullopt;
}

std::vector<std::string> modifiers(std::uint64_t flags) {
    namespace flag = platform::keyboard::flag;
    std::vector<std::string> mods;
    if (flags & flag::control) {
        mods.emplace_back("ctrl");
    }
    if (flags & flag::alternate) {
        mods.emplace_back("alt");
    }
    if (flags & flag::shift) {
        mods.emplace_back("shift");
    }
    if (flags & flag::command) {
        mods.emplace_back("cmd");
    }
    return mods;
}

bool isAllowed(KeyKind kind, const std::vector<std::string>& mods) {
    const auto has = [&](std::string_view name) {
        return std::find(mods.begin(), mods.end(), name) != mods.end();
    };
    switch (kind) {
        case KeyKind::printable:
            return has("cmd") || has("ctrl");  // shift or alt alone only type
        case KeyKind::function:
            return true;
        case KeyKind::combinable:
            return !mods.empty();
    }
    return false;
}

}  // namespace shortcut_monitor

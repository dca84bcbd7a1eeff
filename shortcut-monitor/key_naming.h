// Key naming and the shortcut filter: a virtual key code becomes the key's name and
// kind, event flags become an ordered list of modifier names, and a kind with its
// modifiers either counts as a shortcut or is plain typing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/keyboard/keyboard_layout.h"

namespace shortcut_monitor {

// How a key may form a shortcut.
enum class KeyKind { printable, function, combinable };

std::string_view kindName(KeyKind kind);

// Fixed names: editing, navigation and function keys (35 entries).
const std::map<std::int64_t, std::string>& namedKeys();
// US names of the letter, digit and punctuation keys (47 entries).
const std::map<std::int64_t, std::string>& ansiKeys();
// The 11 punctuation marks a layout may name a key after.
const std::set<std::string>& punctuation();

// The key's name and kind; nullopt for keys in neither table.
std::optional<std::pair<std::string, KeyKind>> keyName(std::int64_t code,
                                                       platform::keyboard::KeyboardLayout& layout);

// The name the current layout gives the key: its one character, upper-cased, when
// that is an ASCII letter or digit or one of `punctuation`; nullopt otherwise.
std::optional<std::string> layoutCharacter(std::int64_t code,
                                           platform::keyboard::KeyboardLayout& layout);

// "ctrl", "alt", "shift", "cmd", in that order, for the flags that are set.
std::vector<std::string> modifiers(std::uint64_t flags);

bool isAllowed(KeyKind kind, const std::vector<std::string>& mods);

}  // namespace shortcut_monitor

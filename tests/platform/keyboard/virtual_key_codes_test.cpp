#include "platform/keyboard/virtual_key_codes.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "platform/keyboard/key_event.h"
#include "platform/keyboard/layout_group.h"

namespace platform::keyboard {
namespace {

constexpr unsigned x(unsigned evdev) {
    return evdev + 8;
}

TEST(VirtualKeyCodes, MapsUsPositions) {
    const std::pair<unsigned, std::int64_t> cases[] = {
        {KEY_K, 40},     {KEY_A, 0},        {KEY_Y, 16},         {KEY_Z, 6},
        {KEY_0, 29},     {KEY_5, 23},       {KEY_SLASH, 44},     {KEY_GRAVE, 50},
        {KEY_ENTER, 36}, {KEY_KPENTER, 76}, {KEY_BACKSPACE, 51}, {KEY_DELETE, 117},
        {KEY_ESC, 53},   {KEY_SPACE, 49},   {KEY_F1, 122},       {KEY_F5, 96},
        {KEY_F12, 111},  {KEY_F13, 105},    {KEY_F20, 90},       {KEY_PAGEDOWN, 121},
    };
    for (const auto& [evdev, virtualKey] : cases) {
        EXPECT_EQ(virtualKeyForXKeycode(x(evdev)), virtualKey) << evdev;
        EXPECT_EQ(xKeycodeForVirtualKey(virtualKey), x(evdev)) << virtualKey;
    }
}

TEST(VirtualKeyCodes, LeavesOtherKeysUnnamed) {
    for (unsigned evdev : {KEY_LEFTCTRL, KEY_LEFTMETA, KEY_KP7, KEY_KPDOT, KEY_102ND, KEY_F21,
                           KEY_VOLUMEUP, KEY_CAPSLOCK}) {
        EXPECT_EQ(virtualKeyForXKeycode(x(evdev)), std::nullopt) << evdev;
    }
    EXPECT_EQ(virtualKeyForXKeycode(0), std::nullopt);
    EXPECT_EQ(virtualKeyForXKeycode(255), std::nullopt);
    EXPECT_EQ(virtualKeyForXKeycode(100000), std::nullopt);
}

TEST(ModifierFlags, MapsControlAltShiftAndSuper) {
    EXPECT_EQ(modifierFlagsForXState(0), 0u);
    EXPECT_EQ(modifierFlagsForXState(1u << 2), flag::control);
    EXPECT_EQ(modifierFlagsForXState(1u << 3), flag::alternate);
    EXPECT_EQ(modifierFlagsForXState(1u << 0), flag::shift);
    EXPECT_EQ(modifierFlagsForXState(1u << 6), flag::command);
    // Lock, Mod2 (NumLock), Mod3, Mod5 and the button bits mean nothing.
    EXPECT_EQ(modifierFlagsForXState((1u << 1) | (1u << 4) | (1u << 5) | (1u << 7) | (1u << 8)),
              0u);
    EXPECT_EQ(modifierFlagsForXState(0x4D | (1u << 4)),
              flag::control | flag::alternate | flag::shift | flag::command);
}

// A recorded key event's state carries the layout group in bits 13 and 14 beside the
// modifiers and buttons; the two are read apart.
TEST(LayoutGroup, ComesFromBits13And14OfTheState) {
    const std::pair<unsigned, unsigned> cases[] = {
        {0, 0},
        {0x0004, 0},           // Control, first group
        {0x2000, 1},           // second group
        {0x4000 | 0x0041, 2},  // third group with Shift and Super
        {0x6000, 3},
        {0x1FFF, 0},           // every modifier and button bit, no group
        {0x8000 | 0x2000, 1},  // bit 15 is no part of the group
    };
    for (const auto& [state, group] : cases) {
        EXPECT_EQ(layoutGroupForXState(state), group) << std::hex << state;
    }
    EXPECT_EQ(modifierFlagsForXState(0x6000 | 0x0004), flag::control);

    LayoutGroup recorded;
    EXPECT_EQ(recorded.group(), std::nullopt);
    recorded.noteXState(0x2004);
    EXPECT_EQ(recorded.group(), 1u);
    recorded.noteXState(0x0004);
    EXPECT_EQ(recorded.group(), 0u);
}

}  // namespace
}  // namespace platform::keyboard

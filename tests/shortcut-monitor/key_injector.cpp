// A helper for the end-to-end tests: reads commands on standard input and answers
// each with one line once the X server has handled it.
//   key COMBO    press and release, e.g. "key Control_L+Shift_L+k" or "key #29"
//   down COMBO   press only;  up COMBO   release only (in reverse order)
//   grab         grab the keyboard on the root window ("grabbed" or "grab-failed N")
//   ungrab       release it
#include <unistd.h>

#include <iostream>
#include <string>

#include "tests/shortcut-monitor/xtest_keyboard.h"

int main() {
    testkeys::XTestKeyboard keyboard;
    if (!keyboard.ok()) {
        std::cout << "no-display" << std::endl;
        return 1;
    }
    Display* display = keyboard.display();
    for (std::string line; std::getline(std::cin, line);) {
        const std::size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        std::string answer = "ok";
        if (command == "grab") {
            const int status = XGrabKeyboard(display, DefaultRootWindow(display), False,
                                             GrabModeAsync, GrabModeAsync, CurrentTime);
            answer = status == GrabSuccess ? "grabbed" : "grab-failed " + std::to_string(status);
        } else if (command == "ungrab") {
            XUngrabKeyboard(display, CurrentTime);
        } else if (command == "key" || command == "down" || command == "up") {
            const auto codes = keyboard.combo(argument);
            if (!codes) {
                answer = "unknown-key";
            } else if (command == "key") {
                keyboard.press(*codes);
            } else if (command == "down") {
                keyboard.down(*codes);
            } else {
                keyboard.up(*codes);
            }
        } else {
            answer = "unknown-command";
        }
        keyboard.sync();
        std::cout << answer << std::endl;
    }
    return 0;
}

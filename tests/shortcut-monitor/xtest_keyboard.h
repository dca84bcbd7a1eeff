// Key injection with XTest, for the end-to-end tests and the benchmark.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace shortcut_monitor_test {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

class XTestKeyboard {
  public:
    // Opens `displayName` (nullptr: DISPLAY); check ok() afterwards.
    explicit XTestKeyboard(const char* displayName = nullptr)
        : display_(XOpenDisplay(displayName)) {}

    bool ok() const { return display_ != nullptr; }
    Display* display() const { return display_.get(); }

    // A key code from "#38" (an X key code) or a keysym name ("k", "Control_L", "F5").
    std::optional<unsigned> keycodeOf(const std::string& token) const {
        if (token.size() > 1 && token[0] == '#') {
            return static_cast<unsigned>(std::stoul(token.substr(1)));
        }
        const KeySym sym = XStringToKeysym(token.c_str());
        if (sym == NoSymbol) {
            return std::nullopt;
        }
        const KeyCode code = XKeysymToKeycode(display_.get(), sym);
        if (code == 0) {
            return std::nullopt;
        }
        return code;
    }

    // "Control_L+Shift_L+k" as key codes, or nullopt when a name is unknown.
    std::optional<std::vector<unsigned>> combo(const std::string& text) const {
        std::vector<unsigned> codes;
        std::stringstream parts(text);
        for (std::string token; std::getline(parts, token, '+');) {
            const auto code = keycodeOf(token);
            if (!code) {
                return std::nullopt;
            }
            codes.push_back(*code);
        }
        return codes;
    }

    void down(const std::vector<unsigned>& codes) {
        for (unsigned c : codes) {
            XTestFakeKeyEvent(display_.get(), c, True, CurrentTime);
        }
    }
    void up(const std::vector<unsigned>& codes) {
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
            XTestFakeKeyEvent(display_.get(), *it, False, CurrentTime);
        }
    }
    // Presses the keys in order and releases them in reverse.
    void press(const std::vector<unsigned>& codes) {
        down(codes);
        up(codes);
    }
    void flush() { XFlush(display_.get()); }
    void sync() { XSync(display_.get(), False); }

  private:
    std::unique_ptr<Display, DisplayCloser> display_;
};

}  // namespace shortcut_monitor_test

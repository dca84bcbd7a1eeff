// What the window-resize end-to-end tests share: rectangles and requests as JSON, the
// parsed response, and the test window program as the application that owns the windows.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/process.h"

namespace window_resize_test {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

std::string boundsJson(const Rect& b);
std::string requestJson(unsigned long window, const Rect& expected, const Rect& target,
                        const std::string& extra = "");
// Within the tool's tolerance of 1 in every value.
bool near(const Rect& a, const Rect& b);

// The parsed response, with the keys it held.
struct Response {
    common::json::Object keys;
    std::optional<Rect> bounds() const;
    bool has(const std::string& key) const { return keys.count(key) != 0; }
    std::string text(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
};

// Fails the test when `out` is not one JSON object.
Response parse(const std::string& out);

test_support::RunOptions onDisplay(const std::string& display);

// The application owning the windows under test (velmora-test-window with `options`).
class TestApp {
  public:
    TestApp(const std::string& display, std::vector<std::string> options);

    pid_t pid() const { return child_->pid(); }
    const std::vector<unsigned long>& windows() const { return windows_; }
    unsigned long window() const { return windows_.empty() ? 0 : windows_.front(); }

    // The window's rectangle with its frame, as the application's own connection sees it.
    std::optional<Rect> bounds(unsigned long window);
    std::optional<Rect> bounds() { return bounds(window()); }

    // Runs the tool as this application's child; returns its standard output.
    std::string runToolAsChild(const std::string& argument);

  private:
    std::unique_ptr<test_support::Child> child_;
    std::vector<unsigned long> windows_;
};

}  // namespace window_resize_test

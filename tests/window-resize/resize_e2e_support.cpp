// GCC 12 reports a false -Wrestrict inside std::string's operator+ with a literal on the
// left (its bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include "tests/window-resize/resize_e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

namespace window_resize_test {
namespace {

using namespace std::chrono_literals;

std::optional<Rect> rectFrom(const common::json::Value* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    const auto x = value->find("x") ? value->find("x")->numberAsDouble() : std::nullopt;
    const auto y = value->find("y") ? value->find("y")->numberAsDouble() : std::nullopt;
    const auto w = value->find("width") ? value->find("width")->numberAsDouble() : std::nullopt;
    const auto h = value->find("height") ? value->find("height")->numberAsDouble() : std::nullopt;
    if (!x || !y || !w || !h) {
        return std::nullopt;
    }
    return Rect{*x, *y, *w, *h};
}

}  // namespace

std::string boundsJson(const Rect& b) {
    std::ostringstream out;
    out << R"({"x":)" << b.x << R"(,"y":)" << b.y << R"(,"width":)" << b.width << R"(,"height":)"
        << b.height << "}";
    return out.str();
}

std::string requestJson(unsigned long window, const Rect& expected, const Rect& target,
                        const std::string& extra) {
    std::string out = R"({"windowId":)";
    out.append(std::to_string(window));
    out.append(R"(,"expected":)").append(boundsJson(expected));
    out.append(R"(,"target":)").append(boundsJson(target));
    out.append(extra).append("}");
    return out;
}

bool near(const Rect& a, const Rect& b) {
    return std::fabs(a.x - b.x) <= 1.0 && std::fabs(a.y - b.y) <= 1.0 &&
           std::fabs(a.width - b.width) <= 1.0 && std::fabs(a.height - b.height) <= 1.0;
}

std::optional<Rect> Response::bounds() const {
    const auto it = keys.find("bounds");
    return it == keys.end() ? std::nullopt : rectFrom(&it->second);
}

std::string Response::text(const std::string& key) const {
    const auto it = keys.find(key);
    return it != keys.end() && it->second.isString() ? *it->second.asString() : "";
}

std::optional<double> Response::number(const std::string& key) const {
    const auto it = keys.find(key);
    return it != keys.end() ? it->second.numberAsDouble() : std::nullopt;
}

Response parse(const std::string& out) {
    const auto value = common::json::readRecord(out);
    EXPECT_TRUE(value && value->isObject()) << out;
    return {value && value->isObject() ? *value->asObject() : common::json::Object{}};
}

test_support::RunOptions onDisplay(const std::string& display) {
    test_support::RunOptions options;
    options.setEnv["DISPLAY"] = display;
    return options;
}

TestApp::TestApp(const std::string& display, std::vector<std::string> options) {
    std::vector<std::string> argv{test_support::toolPath("velmora-test-window"), "--tool",
                                  test_support::toolPath("velmora-window-resize")};
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = std::make_unique<test_support::Child>(argv, onDisplay(display));
    const auto line = child_->readLine(15s);
    if (line && line->rfind("WINDOWS ", 0) == 0) {
        std::istringstream in(line->substr(8));
        unsigned long id = 0;
        while (in >> id) {
            windows_.push_back(id);
        }
    }
}

std::optional<Rect> TestApp::bounds(unsigned long window) {
    child_->write("bounds " + std::to_string(window) + "\n");
    const auto line = child_->readLine(10s);
    Rect r;
    std::istringstream in(
        line.value_or("").substr(std::min<std::size_t>(7, line ? line->size() : 0)));
    if (!line || line->rfind("BOUNDS ", 0) != 0 || !(in >> r.x >> r.y >> r.width >> r.height)) {
        return std::nullopt;
    }
    return r;
}

std::string TestApp::runToolAsChild(const std::string& argument) {
    child_->write("run " + argument + "\n");
    const auto line = child_->readLine(20s);
    const std::string prefix = "RESULT 0 ";
    if (!line || line->rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "tool run failed: " << line.value_or("(no line)");
        return "";
    }
    return line->substr(prefix.size());
}

}  // namespace window_resize_test

// The same requests under each window manager people run, each on its own Xvfb: the
// answer must say where the window really is, and the window must really be there, read
// straight from the server (the client's place and the extents the manager announces)
// rather than through the tool.
// GCC 12 reports a false -Wrestrict inside std::string's operator+ with a literal on the
// left (its bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/xserver.h"
#include "tests/window-resize/resize_e2e_support.h"

namespace {

using test_support::RunResult;
using window_resize_test::boundsJson;
using window_resize_test::near;
using window_resize_test::onDisplay;
using window_resize_test::parse;
using window_resize_test::Rect;
using window_resize_test::requestJson;
using window_resize_test::Response;
using window_resize_test::TestApp;

struct Manager {
    std::string name;
    std::vector<std::string> command;
    // Whether the manager holds a window to the minimum size in its WM_NORMAL_HINTS when
    // another client asks for less. fluxbox and icewm do not (they apply size hints only
    // to the user's own resizing), so there the smaller size really is granted.
    bool keepsMinimumSize;
};

void PrintTo(const Manager& manager, std::ostream* out) {
    *out << manager.name;
}

// The desktops' managers run with a session bus of their own, as they expect one.
const Manager kManagers[] = {
    {"openbox", {"openbox", "--sm-disable"}, true},
    {"xfwm4", {"dbus-run-session", "--", "xfwm4"}, true},
    {"metacity", {"dbus-run-session", "--", "metacity", "--sm-disable"}, true},
    {"mutter", {"dbus-run-session", "--", "mutter", "--x11", "--sm-disable"}, true},
    {"fluxbox", {"fluxbox"}, false},
    {"icewm", {"icewm"}, false},
};

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

std::optional<std::vector<long>> cardinals(Display* d, Window w, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4, False,
                                          XA_CARDINAL, &type, &format, &count, &after, &data);
    std::optional<std::vector<long>> values;
    if (status == Success && data != nullptr && type == XA_CARDINAL && format == 32 && count == 4) {
        const auto* items = reinterpret_cast<const long*>(data);
        values.emplace(items, items + count);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return values;
}

// The window's rectangle (with its X border) in root coordinates.
std::optional<Rect> outerRect(Display* d, Window w) {
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int ax = 0;
    int ay = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    if (XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth) == 0 ||
        !XTranslateCoordinates(d, w, root, 0, 0, &ax, &ay, &child)) {
        return std::nullopt;
    }
    const double b = border;
    return Rect{ax - b, ay - b, width + 2 * b, height + 2 * b};
}

// What the user sees as the window, from the server: the client grown by the announced
// _NET_FRAME_EXTENTS (the manager's frame window where none are announced), less the
// client's own invisible _GTK_FRAME_EXTENTS.
std::optional<Rect> visibleOnServer(const std::string& display, unsigned long window) {
    const std::unique_ptr<Display, DisplayCloser> connection(XOpenDisplay(display.c_str()));
    if (!connection) {
        return std::nullopt;
    }
    Display* d = connection.get();
    XSync(d, False);
    std::optional<Rect> visible = outerRect(d, window);
    if (!visible) {
        return std::nullopt;
    }
    if (const auto extents = cardinals(d, window, "_NET_FRAME_EXTENTS")) {
        const auto& e = *extents;
        visible = Rect{visible->x - e[0], visible->y - e[2], visible->width + e[0] + e[1],
                       visible->height + e[2] + e[3]};
    } else {
        Window frame = window;
        for (;;) {
            Window root = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(d, frame, &root, &parent, &children, &count) == 0) {
                return std::nullopt;
            }
            if (children != nullptr) {
                XFree(children);
            }
            if (parent == root || parent == None) {
                break;
            }
            frame = parent;
        }
        visible = outerRect(d, frame);
    }
    if (const auto margin = cardinals(d, window, "_GTK_FRAME_EXTENTS"); margin && visible) {
        const auto& m = *margin;
        visible = Rect{visible->x + m[0], visible->y + m[2], visible->width - m[0] - m[1],
                       visible->height - m[2] - m[3]};
    }
    return visible;
}

bool same(const Rect& a, const Rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

const Rect kTarget{300, 200, 640, 480};

// One Xvfb with its manager per manager, shared by that manager's cases (CTest runs each
// manager's cases in one process).
class UnderWindowManager : public ::testing::TestWithParam<Manager> {
  protected:
    void SetUp() override {
        std::unique_ptr<test_support::XServer>& server = servers_[GetParam().name];
        if (!server) {
            const auto started = std::chrono::steady_clock::now();
            server = std::make_unique<test_support::XServer>(test_support::XServer::Options{
                .windowManager = true, .managerCommand = GetParam().command});
            std::printf("Xvfb with %s ready after %.0f ms\n", GetParam().name.c_str(),
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                  started)
                            .count());
        }
        ASSERT_TRUE(server->ok()) << GetParam().name << " did not start on Xvfb";
        display_ = server->display();
    }
    static void TearDownTestSuite() { servers_.clear(); }

    RunResult tool(const std::string& argument) const {
        return test_support::run({test_support::toolPath("velmora-window-resize"), argument},
                                 onDisplay(display_));
    }

    // Starts the application with one window and reads where the window is.
    std::unique_ptr<TestApp> app(const std::vector<std::string>& options, Rect& where) const {
        auto application = std::make_unique<TestApp>(display_, options);
        EXPECT_EQ(application->windows().size(), 1u) << "the test window did not start";
        where = visible(*application).value_or(Rect{});
        return application;
    }

    std::optional<Rect> visible(const TestApp& application) const {
        return visibleOnServer(display_, application.window());
    }

    // The answer for a window the tool verified and then would not or could not change.
    static std::string verifiedUnsupported(const TestApp& application, const std::string& title) {
        return R"({"ownerPid":)" + std::to_string(application.pid()) +
               R"(,"reason":"unsupported","success":false,"windowTitle":")" + title + R"("})";
    }

    // A verified answer: success or not, with the bounds the tool read back, which must be
    // where the server has the window, and must be `where`.
    void expectAnswer(const RunResult& result, const TestApp& application, bool success,
                      const Rect& where) const {
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        const Response response = parse(result.out);
        EXPECT_EQ(
            response.keys.count("success") ? response.keys.at("success") : common::json::Value(),
            common::json::Value(success))
            << result.out;
        EXPECT_EQ(response.text("reason"), success ? "" : "unsupported") << result.out;
        EXPECT_EQ(response.number("ownerPid"), application.pid()) << result.out;
        const std::optional<Rect> answered = response.bounds();
        const std::optional<Rect> actual = visible(application);
        ASSERT_TRUE(answered) << result.out;
        ASSERT_TRUE(actual);
        EXPECT_TRUE(same(*answered, *actual))
            << result.out << " but the server has it at " << boundsJson(*actual);
        EXPECT_TRUE(near(*actual, where)) << boundsJson(*actual) << ", not " << boundsJson(where);
    }

    static std::map<std::string, std::unique_ptr<test_support::XServer>> servers_;
    std::string display_;
};

std::map<std::string, std::unique_ptr<test_support::XServer>> UnderWindowManager::servers_;

TEST_P(UnderWindowManager, CheckPermissionIsTrue) {
    const RunResult result = tool("--check-permission");
    EXPECT_EQ(result.out, R"({"success":true})");
    EXPECT_EQ(result.err, "");
}

TEST_P(UnderWindowManager, MovesTheWindowThereAndBack) {
    Rect where;
    const auto application =
        app({"--title", "Notes / draft", "--size", "400x300", "--at", "60,40"}, where);
    const std::string identity = R"(,"ownerPid":)" + std::to_string(application->pid()) +
                                 R"(,"windowTitle":"Notes / draft")";
    const RunResult there = tool(requestJson(application->window(), where, kTarget, identity));
    expectAnswer(there, *application, true, kTarget);
    EXPECT_EQ(parse(there.out).text("windowTitle"), "Notes / draft");
    const RunResult back = tool(requestJson(application->window(), kTarget, where, identity));
    expectAnswer(back, *application, true, where);
}

TEST_P(UnderWindowManager, ASizeTheApplicationRefusesIsRolledBack) {
    // The application puts its size back at once: the window moves, the size does not
    // verify, and the tool puts the window back where it was.
    Rect where;
    const auto application =
        app({"--title", "Stubborn", "--size", "400x300", "--at", "60,40", "--keep-size"}, where);
    expectAnswer(tool(requestJson(application->window(), where, kTarget)), *application, false,
                 where);
}

TEST_P(UnderWindowManager, ASizeBelowTheMinimumIsClampedAndRolledBackOrGranted) {
    Rect where;
    const auto application = app(
        {"--title", "Clamped", "--size", "600x450", "--min", "500x400", "--at", "40,50"}, where);
    const Rect small{300, 260, 200, 150};
    const RunResult result = tool(requestJson(application->window(), where, small));
    if (GetParam().keepsMinimumSize) {
        expectAnswer(result, *application, false, where);
    } else {
        // This manager grants the size: the truthful answer is success, at the target.
        expectAnswer(result, *application, true, small);
    }
}

TEST_P(UnderWindowManager, ARollbackPutsTheWindowBackExactly) {
    // A position the X protocol cannot carry: nothing is asked for but the rollback, which
    // must leave the window exactly as it was (no manager may fill in a size of its own).
    Rect where;
    const auto application = app({"--title", "Far away", "--at", "70,80"}, where);
    const RunResult result = tool(requestJson(application->window(), where, {40000, 10, 500, 400}));
    expectAnswer(result, *application, false, where);
    const std::optional<Rect> after = visible(*application);
    ASSERT_TRUE(after);
    EXPECT_TRUE(same(*after, where)) << boundsJson(*after) << ", not " << boundsJson(where);
}

TEST_P(UnderWindowManager, FixedSizeAndMinimisedWindowsAreLeftAlone) {
    for (const char* kind : {"--fixed", "--minimize"}) {
        SCOPED_TRACE(kind);
        Rect where;
        const auto application = app({"--title", "State", "--at", "90,60", kind}, where);
        const RunResult result = tool(requestJson(application->window(), where, kTarget));
        EXPECT_EQ(result.out, verifiedUnsupported(*application, "State"));
        EXPECT_EQ(result.err, "");
        const std::optional<Rect> after = visible(*application);
        ASSERT_TRUE(after);
        EXPECT_TRUE(same(*after, where)) << boundsJson(*after) << ", not " << boundsJson(where);
    }
}

TEST_P(UnderWindowManager, AWindowDrawingItsOwnFrameIsMeasuredWithoutItsShadow) {
    // A 440x340 window whose outer 20, 20, 15 and 25 pixels are shadow: the user sees
    // 400x300 of it, and that is what the tool reports and places.
    Rect where;
    const auto application = app({"--title", "Own frame", "--size", "440x340", "--at", "100,100",
                                  "--client-frame", "20,20,15,25"},
                                 where);
    EXPECT_EQ(where.width, 400);
    EXPECT_EQ(where.height, 300);
    expectAnswer(tool(requestJson(application->window(), where, kTarget)), *application, true,
                 kTarget);
    expectAnswer(tool(requestJson(application->window(), kTarget, where)), *application, true,
                 where);
}

INSTANTIATE_TEST_SUITE_P(Managers, UnderWindowManager, ::testing::ValuesIn(kManagers),
                         [](const ::testing::TestParamInfo<Manager>& info) {
                             return info.param.name;
                         });

}  // namespace

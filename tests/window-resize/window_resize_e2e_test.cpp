// The built tool against real windows: a private Xvfb with openbox, and the test window
// program as the application that owns the windows.
// GCC 12 reports a false -Wrestrict inside std::string's operator+ with a literal on the
// left (its bug 105329); the test builds many such strings.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include "common/json.h"
#include "tests/support/process.h"
#include "tests/support/x11_proxy.h"
#include "tests/support/xserver.h"
#include "tests/window-resize/resize_e2e_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::RunResult;

using window_resize_test::boundsJson;
using window_resize_test::near;
using window_resize_test::onDisplay;
using window_resize_test::parse;
using window_resize_test::Rect;
using window_resize_test::requestJson;
using window_resize_test::Response;
using window_resize_test::TestApp;

test_support::RunOptions withoutDisplay() {
    test_support::RunOptions options;
    options.unsetEnv.push_back("DISPLAY");
    return options;
}

class WindowResizeE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<test_support::XServer>(
            test_support::XServer::Options{.windowManager = true});
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override { ASSERT_TRUE(server_->ok()) << "Xvfb with openbox did not start"; }

    static RunResult tool(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{test_support::toolPath("velmora-window-resize")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test_support::run(argv, onDisplay(server_->display()));
    }
    static RunResult tool(const std::string& argument) { return tool(std::vector{argument}); }

    // Starts the application and reads where its window is.
    static std::unique_ptr<TestApp> app(std::vector<std::string> options, Rect& where) {
        auto application = std::make_unique<TestApp>(server_->display(), std::move(options));
        EXPECT_FALSE(application->windows().empty());
        where = application->bounds().value_or(Rect{});
        return application;
    }

    static void expectAnswer(const RunResult& result, const std::string& out) {
        EXPECT_EQ(result.out, out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }

    static std::unique_ptr<test_support::XServer> server_;
};

std::unique_ptr<test_support::XServer> WindowResizeE2E::server_;

const Rect kTarget{200, 150, 600, 450};

TEST_F(WindowResizeE2E, MovesAndResizesTheWindowAndVerifiesBothRoutes) {
    Rect where;
    auto application =
        app({"--title", "Notes / draft", "--size", "400x300", "--at", "60,40"}, where);
    const RunResult result =
        tool(requestJson(application->window(), where, kTarget,
                         R"(,"ownerPid":)" + std::to_string(application->pid()) +
                             R"(,"windowTitle":"Notes / draft")"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    EXPECT_NE(result.out.back(), '\n');
    EXPECT_NE(result.out.find(R"("windowTitle":"Notes \/ draft")"), std::string::npos)
        << result.out;
    const Response response = parse(result.out);
    EXPECT_EQ(response.keys.count("reason"), 0u);
    EXPECT_EQ(response.number("ownerPid"), application->pid());
    ASSERT_TRUE(response.bounds()) << result.out;
    EXPECT_TRUE(near(*response.bounds(), kTarget)) << result.out;
    const auto after = application->bounds();
    ASSERT_TRUE(after);
    EXPECT_TRUE(near(*after, kTarget)) << boundsJson(*after);
    EXPECT_EQ(response.keys.at("success"), common::json::Value(true)) << result.out;
}

TEST_F(WindowResizeE2E, NullInKeysItDoesNotReadIsIgnored) {
    Rect where;
    auto application = app({"--title", "Nulls", "--at", "50,60"}, where);
    const Rect there{250, 200, 500, 400};
    const RunResult first =
        tool(requestJson(application->window(), where, there, R"(,"extra":{"nested":[1,null]})"));
    EXPECT_EQ(parse(first.out).keys.at("success"), common::json::Value(true)) << first.out;
    EXPECT_EQ(first.err, "");
    // Null for an optional field counts as absent.
    const RunResult back = tool(requestJson(application->window(), there, where,
                                            R"(,"extra":null,"ownerPid":null,"windowTitle":null)"));
    EXPECT_EQ(parse(back.out).keys.at("success"), common::json::Value(true)) << back.out;
    EXPECT_TRUE(near(application->bounds().value_or(Rect{}), where));
}

TEST_F(WindowResizeE2E, AcceptsTargetsOfTheSmallestAndTheLargestSide) {
    Rect where;
    auto application = app({"--title", "Sizes", "--at", "30,30"}, where);
    const Rect smallest{300, 200, 100, 100};
    const RunResult small = tool(requestJson(application->window(), where, smallest));
    EXPECT_EQ(parse(small.out).keys.at("success"), common::json::Value(true)) << small.out;
    where = application->bounds().value_or(Rect{});
    EXPECT_TRUE(near(where, smallest)) << boundsJson(where);
    // The screen is smaller than the largest side: the manager may refuse it, but the
    // request is valid and the window ends where it was or at the target.
    const RunResult large = tool(requestJson(application->window(), where, {0, 0, 16384, 16384}));
    const Response response = parse(large.out);
    EXPECT_NE(response.text("reason"), "invalid") << large.out;
    EXPECT_TRUE(response.has("ownerPid")) << large.out;
}

TEST_F(WindowResizeE2E, CheckPermissionIsTrueWithAWindowManager) {
    Rect where;
    auto application = app({"--title", "Waiting for the manager"}, where);
    expectAnswer(tool("--check-permission"), R"({"success":true})");
}

TEST_F(WindowResizeE2E, CheckPermissionIsFalseWithoutADisplay) {
    const RunResult result = test_support::run(
        {test_support::toolPath("velmora-window-resize"), "--check-permission"}, withoutDisplay());
    expectAnswer(result, R"({"reason":"permission","success":false})");
}

TEST_F(WindowResizeE2E, CheckPermissionIsFalseWithoutAWindowManager) {
    test_support::XServer bare;
    ASSERT_TRUE(bare.ok());
    const RunResult result =
        test_support::run({test_support::toolPath("velmora-window-resize"), "--check-permission"},
                          onDisplay(bare.display()));
    expectAnswer(result, R"({"reason":"permission","success":false})");
}

TEST_F(WindowResizeE2E, RefusesAWindowOfItsParentProcess) {
    Rect where;
    auto application = app({"--title", "Host"}, where);
    EXPECT_EQ(application->runToolAsChild(requestJson(application->window(), where, kTarget)),
              R"({"reason":"unsupported","success":false})");
    EXPECT_TRUE(near(application->bounds().value_or(Rect{}), where));
}

TEST_F(WindowResizeE2E, AnotherTitleOrOwnerIsAConflict) {
    Rect where;
    auto application = app({"--title", "Caf\xC3\xA9"}, where);
    const std::string extras[] = {
        R"(,"windowTitle":"Cafe")",
        R"(,"windowTitle":"caf\u00e9")",
        R"(,"ownerPid":)" + std::to_string(application->pid() + 1),
    };
    for (const std::string& extra : extras) {
        expectAnswer(tool(requestJson(application->window(), where, kTarget, extra)),
                     R"({"reason":"conflict","success":false})");
    }
    EXPECT_TRUE(near(application->bounds().value_or(Rect{}), where));
    // The same title written decomposed is the same title.
    const Response response = parse(
        tool(requestJson(application->window(), where, kTarget, R"(,"windowTitle":"Cafe\u0301")"))
            .out);
    EXPECT_EQ(response.keys.at("success"), common::json::Value(true));
    EXPECT_EQ(response.text("windowTitle"), "Caf\xC3\xA9");
}

TEST_F(WindowResizeE2E, ExpectedBoundsMayBeOffByOnePointButNotMore) {
    Rect where;
    auto application = app({"--title", "Tolerance", "--at", "80,90"}, where);
    Rect offByMore = where;
    offByMore.width += 1.5;
    expectAnswer(tool(requestJson(application->window(), offByMore, kTarget)),
                 R"({"reason":"conflict","success":false})");
    Rect offByOne = where;
    offByOne.x -= 1.0;
    offByOne.height += 1.0;
    const Response response =
        parse(tool(requestJson(application->window(), offByOne, kTarget)).out);
    EXPECT_EQ(response.keys.at("success"), common::json::Value(true));
}

TEST_F(WindowResizeE2E, TwoWindowsWithTheSameTitleAndBoundsAreAmbiguous) {
    Rect where;
    auto application = app({"--title", "Twin", "--count", "2", "--at", "120,110"}, where);
    ASSERT_EQ(application->windows().size(), 2u);
    const auto second = application->bounds(application->windows()[1]);
    ASSERT_TRUE(second && near(*second, where)) << "the manager placed the twins apart";
    const RunResult result = tool(requestJson(application->window(), where, kTarget));
    const Response response = parse(result.out);
    EXPECT_EQ(response.keys.at("success"), common::json::Value(false));
    EXPECT_EQ(response.text("reason"), "unsupported");
    EXPECT_EQ(response.number("ownerPid"), application->pid());
    EXPECT_EQ(response.text("windowTitle"), "Twin");
    EXPECT_FALSE(response.has("bounds"));
    EXPECT_TRUE(near(application->bounds().value_or(Rect{}), where));
}

TEST_F(WindowResizeE2E, MinimisedFullScreenAndFixedSizeWindowsAreUnsupported) {
    const std::vector<std::string> kinds[] = {{"--minimize"}, {"--fullscreen"}, {"--fixed"}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.front());
        std::vector<std::string> options{"--title", "State"};
        options.insert(options.end(), kind.begin(), kind.end());
        Rect where;
        auto application = app(options, where);
        const RunResult result = tool(requestJson(application->window(), where, kTarget));
        const std::string verified =
            R"({"ownerPid":)" + std::to_string(application->pid()) +
            R"(,"reason":"unsupported","success":false,"windowTitle":"State"})";
        expectAnswer(result, verified);
        EXPECT_TRUE(near(application->bounds().value_or(Rect{}), where));
    }
}

TEST_F(WindowResizeE2E, AClampedSizeIsRolledBackToTheOriginalRectangle) {
    Rect where;
    auto application = app(
        {"--title", "Clamped", "--size", "600x450", "--min", "500x400", "--at", "40,50"}, where);
    const RunResult result = tool(requestJson(application->window(), where, {300, 260, 200, 150}));
    const Response response = parse(result.out);
    EXPECT_EQ(response.keys.at("success"), common::json::Value(false)) << result.out;
    EXPECT_EQ(response.text("reason"), "unsupported");
    EXPECT_EQ(response.number("ownerPid"), application->pid());
    ASSERT_TRUE(response.bounds()) << result.out;
    EXPECT_TRUE(near(*response.bounds(), where)) << result.out;
    const auto after = application->bounds();
    ASSERT_TRUE(after);
    EXPECT_TRUE(near(*after, where)) << boundsJson(*after) << " vs " << boundsJson(where);
}

TEST_F(WindowResizeE2E, APositionOutsideTheXCoordinateRangeIsRolledBack) {
    Rect where;
    auto application = app({"--title", "Far away", "--at", "70,80"}, where);
    const RunResult result = tool(requestJson(application->window(), where, {40000, 10, 500, 400}));
    const Response response = parse(result.out);
    EXPECT_EQ(response.text("reason"), "unsupported") << result.out;
    ASSERT_TRUE(response.bounds()) << result.out;
    EXPECT_TRUE(near(*response.bounds(), where)) << result.out;
    EXPECT_TRUE(near(application->bounds().value_or(Rect{}), where));
}

TEST_F(WindowResizeE2E, BadInputIsAnsweredAndNothingMoves) {
    Rect where;
    auto application = app({"--title", "Untouched", "--at", "10,20"}, where);
    const std::string id = std::to_string(application->window());
    const std::string expected = boundsJson(where);
    const auto withTarget = [&](const std::string& target, const std::string& windowId) {
        return R"({"windowId":)" + windowId + R"(,"expected":)" + expected + R"(,"target":)" +
               target + "}";
    };
    const std::string invalid = R"({"reason":"invalid","success":false})";
    const std::string conflict = R"({"reason":"conflict","success":false})";
    struct Case {
        std::vector<std::string> arguments;
        std::string answer;
    };
    const Case cases[] = {
        {{}, invalid},
        {{withTarget(boundsJson(kTarget), id), "--check-permission"}, invalid},
        {{"{\"windowId\":"}, invalid},
        {{"[" + withTarget(boundsJson(kTarget), id) + "]"}, invalid},
        {{R"({"windowId":)" + id + R"(,"target":)" + boundsJson(kTarget) + "}"}, invalid},
        {{R"({"windowId":null,"expected":)" + expected + R"(,"target":)" + boundsJson(kTarget) +
          "}"},
         invalid},
        {{withTarget(boundsJson(kTarget), "-1")}, invalid},
        {{withTarget(boundsJson(kTarget), "0")}, invalid},
        {{withTarget(boundsJson(kTarget), "4294967296")}, invalid},
        {{requestJson(application->window(), where, kTarget, R"(,"ownerPid":"1")")}, invalid},
        {{withTarget(R"({"x":0,"y":0,"width":99.5,"height":300})", id)}, invalid},
        {{withTarget(R"({"x":0,"y":0,"width":16384.5,"height":300})", id)}, invalid},
        {{withTarget(R"({"x":1e999,"y":0,"width":300,"height":300})", id)}, invalid},
        {{withTarget(boundsJson(kTarget), "1")}, conflict},
        {{withTarget(boundsJson(kTarget), "4294967295")}, conflict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
        expectAnswer(tool(c.arguments), c.answer);
    }
    EXPECT_TRUE(near(application->bounds().value_or(Rect{}), where));
}

TEST_F(WindowResizeE2E, AWindowOfAnotherLayerIsAConflict) {
    Rect where;
    auto application = app({"--title", "On top", "--above"}, where);
    expectAnswer(tool(requestJson(application->window(), where, kTarget)),
                 R"({"reason":"conflict","success":false})");
    EXPECT_TRUE(near(application->bounds().value_or(Rect{}), where));
}

// The window server failing the tool part way: each fault is answered with one
// response and status 0, and the response carries what had been verified.
class WindowResizeServerFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<test_support::XServer>(
            test_support::XServer::Options{.windowManager = true});
        ASSERT_TRUE(server_->ok()) << "Xvfb with openbox did not start";
        application_ = std::make_unique<TestApp>(
            server_->display(), std::vector<std::string>{"--title", "Faults", "--at", "40,40"});
        ASSERT_FALSE(application_->windows().empty());
        where_ = application_->bounds().value_or(Rect{});
    }

    // Runs a resize of the test window with the tool connected through `proxy`.
    RunResult resizeThrough(const test_support::X11Proxy& proxy) {
        return test_support::run({test_support::toolPath("velmora-window-resize"),
                                  requestJson(application_->window(), where_, kTarget)},
                                 onDisplay(proxy.display()));
    }

    // Once the window is verified, the first attempt to move it goes nowhere.
    std::string verifiedUnsupported() const {
        return R"({"ownerPid":)" + std::to_string(application_->pid()) +
               R"(,"reason":"unsupported","success":false,"windowTitle":"Faults"})";
    }

    std::unique_ptr<test_support::XServer> server_;
    std::unique_ptr<TestApp> application_;
    Rect where_;
};

TEST_F(WindowResizeServerFaults, AServerKilledMidRunGivesAFailureResponse) {
    // The server dies just as the tool asks the window manager to move the window.
    test_support::X11Proxy proxy(server_->display(), [this](int opcode) {
        if (opcode != X_SendEvent) {
            return true;
        }
        server_->killServer();
        return false;
    });
    ASSERT_TRUE(proxy.ok());
    const RunResult result = resizeThrough(proxy);
    EXPECT_EQ(result.out, verifiedUnsupported());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST_F(WindowResizeServerFaults, AServerGrabHeldBeforeTheToolConnectsEndsInPermission) {
    Display* grabber = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(grabber, nullptr);
    XGrabServer(grabber);
    XSync(grabber, False);
    for (const std::string& argument : {std::string("--check-permission"),
                                        requestJson(application_->window(), where_, kTarget)}) {
        const RunResult result =
            test_support::run({test_support::toolPath("velmora-window-resize"), argument},
                              onDisplay(server_->display()));
        EXPECT_EQ(result.out, R"({"reason":"permission","success":false})");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    XUngrabServer(grabber);
    XCloseDisplay(grabber);
    EXPECT_TRUE(near(application_->bounds().value_or(Rect{}), where_));
}

TEST_F(WindowResizeServerFaults, AServerGrabTakenMidRunGivesAFailureResponse) {
    // Another client grabs the server just before the tool's request to move the window
    // reaches it, and holds the grab until the tool has answered.
    Display* grabber = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(grabber, nullptr);
    bool grabbed = false;
    test_support::X11Proxy proxy(server_->display(), [&](int opcode) {
        if (opcode == X_SendEvent && !grabbed) {
            XGrabServer(grabber);
            XSync(grabber, False);
            grabbed = true;
        }
        return true;
    });
    ASSERT_TRUE(proxy.ok());
    const RunResult result = resizeThrough(proxy);
    EXPECT_TRUE(grabbed);
    EXPECT_EQ(result.out, verifiedUnsupported());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    XUngrabServer(grabber);
    XCloseDisplay(grabber);
}

}  // namespace

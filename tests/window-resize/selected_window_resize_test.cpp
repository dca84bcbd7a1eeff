#include "window-resize/selected_window_resize.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/windows/fake_window_system.h"

namespace window_resize {
namespace {

using platform::windows::FakeSleeper;
using platform::windows::FakeWindow;
using platform::windows::FakeWindowSystem;
using platform::windows::ServerGone;

constexpr std::int32_t kOwner = 4242;
constexpr std::uint32_t kNumber = 77;
const Bounds kFrame{100, 100, 402, 325};
const Bounds kTarget{200, 150, 600, 450};
const ProcessIds kIds{10, 11};

std::string boundsJson(const Bounds& b) {
    std::ostringstream out;
    out << R"({"x":)" << b.x << R"(,"y":)" << b.y << R"(,"width":)" << b.width << R"(,"height":)"
        << b.height << "}";
    return out.str();
}

std::string requestJson(const Bounds& expected = kFrame, const Bounds& target = kTarget,
                        const std::string& extra = "", std::uint32_t number = kNumber) {
    return R"({"windowId":)" + std::to_string(number) + R"(,"expected":)" + boundsJson(expected) +
           R"(,"target":)" + boundsJson(target) + extra + "}";
}

}  // namespace

// Readable failure messages.
void PrintTo(const Bounds& b, std::ostream* out) {
    *out << boundsJson(b);
}
void PrintTo(const ResizeResponse& r, std::ostream* out) {
    *out << encodeResizeResponse(r).value_or("(not encodable)");
}

namespace {

ResizeResponse failure(const char* reason) {
    return {false, reason, {}, {}, {}};
}
ResizeResponse verifiedFailure(const char* reason, std::optional<Bounds> bounds = {}) {
    return {false, reason, bounds, kOwner, "Editor"};
}

// One run's world: an editor window of another application, and a second application
// with a window of the same title and place.
struct Scenario {
    Scenario() {
        FakeWindow window;
        window.element = 1;
        window.pid = kOwner;
        window.number = kNumber;
        window.frame = kFrame.rect();
        window.listName = "Editor";
        window.title = "Editor";
        windows.windows.push_back(window);
        // Another application's window with the same title and place is never a candidate.
        FakeWindow other = window;
        other.element = 2;
        other.pid = 5000;
        other.number = 78;
        windows.windows.push_back(other);
    }

    FakeWindow& window() { return windows.windows.front(); }

    ResizeResponse run(const std::vector<std::string>& arguments) {
        return selectedWindowResize(arguments, windows, sleeper, kIds, state);
    }
    ResizeResponse run(const std::string& request) { return run(std::vector{request}); }

    FakeWindowSystem windows;
    FakeSleeper sleeper;
    RunState state;
};

class ResizeFlow : public ::testing::Test, public Scenario {};

TEST_F(ResizeFlow, MovesResizesAndVerifies) {
    EXPECT_EQ(run(requestJson()), (ResizeResponse{true, std::nullopt, kTarget, kOwner, "Editor"}));
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"size 1 600x450", "position 1 200,150"}));
    EXPECT_EQ(sleeper.waits, std::vector<double>{0.18});
    EXPECT_EQ(windows.lookups, 3);
}

TEST(ServerLost, IsAnsweredFromWhatTheRunHadEstablished) {
    struct Case {
        const char* call;  // where the server goes away
        std::string argument;
        ResizeResponse answer;
    };
    const Case cases[] = {
        {"isProcessTrusted", "--check-permission", failure("permission")},
        {"isProcessTrusted", requestJson(), failure("permission")},
        {"windowListRecord", requestJson(), failure("unsupported")},
        {"applicationWindows", requestJson(), verifiedFailure("unsupported")},
        {"isSizeSettable", requestJson(), verifiedFailure("unsupported")},
        {"setSize", requestJson(), verifiedFailure("unsupported")},
        {"setPosition", requestJson(), verifiedFailure("unsupported")},
    };
    for (const Case& c : cases) {
        Scenario scenario;
        scenario.windows.serverGoneAt = c.call;
        try {
            scenario.run(c.argument);
            ADD_FAILURE() << c.call << ": the run went past the lost server";
        } catch (const ServerGone& gone) {
            EXPECT_EQ(gone.call, c.call);
        }
        EXPECT_EQ(serverLostResponse(scenario.state), c.answer) << c.call << " " << c.argument;
    }
}

TEST_F(ResizeFlow, EachRunStartsFromNothingEstablished) {
    EXPECT_TRUE(run(requestJson()).success);
    EXPECT_EQ(state.verifiedOwnerPid, kOwner);
    EXPECT_EQ(run(std::vector<std::string>{}), failure("invalid"));
    EXPECT_FALSE(state.trusted);
    EXPECT_FALSE(state.verifiedOwnerPid);
    EXPECT_FALSE(state.verifiedWindowTitle);
}

TEST_F(ResizeFlow, TheCommandLineMustHoldExactlyOneArgument) {
    EXPECT_EQ(run(std::vector<std::string>{}), failure("invalid"));
    EXPECT_EQ(run(std::vector<std::string>{requestJson(), requestJson()}), failure("invalid"));
    EXPECT_EQ(run(std::vector<std::string>{"--check-permission", "x"}), failure("invalid"));
    EXPECT_EQ(run(std::vector<std::string>{"--Check-Permission"}), failure("invalid"));
    EXPECT_TRUE(windows.calls.empty());
}

TEST_F(ResizeFlow, CheckPermissionAnswersTrustAndNothingElse) {
    EXPECT_EQ(run(std::vector<std::string>{"--check-permission"}),
              (ResizeResponse{true, {}, {}, {}, {}}));
    windows.trusted = false;
    EXPECT_EQ(run(std::vector<std::string>{"--check-permission"}), failure("permission"));
    EXPECT_EQ(windows.lookups, 0);
}

TEST_F(ResizeFlow, ValidationComesBeforeTheTrustCheck) {
    const std::string invalid[] = {
        requestJson(kFrame, kTarget, "", 0),
        requestJson(kFrame, {0, 0, 99.5, 300}),
        requestJson(kFrame, {0, 0, 300, 99.5}),
        requestJson(kFrame, {0, 0, 16384.5, 300}),
        requestJson(kFrame, {0, 0, 16385, 100}),
        R"({"windowId":77,"expected":{"x":1,"y":2,"width":3,"height":4},"target":{"x":1e999,"y":0,"width":300,"height":300}})",
        "[1]",
        "{",
    };
    for (const bool trusted : {true, false}) {
        windows.trusted = trusted;
        for (const std::string& request : invalid) {
            EXPECT_EQ(run(request), failure("invalid")) << request;
        }
    }
    EXPECT_EQ(run(requestJson()), failure("permission"));
    EXPECT_EQ(windows.lookups, 0);
}

TEST_F(ResizeFlow, TargetSidesOfExactly100And16384AndNegativeOriginsPass) {
    for (const Bounds& target :
         {Bounds{-300, -20, 100, 100}, Bounds{0, 0, 16384, 16384}, Bounds{5, 5, 100, 16384}}) {
        window().frame = kFrame.rect();
        EXPECT_TRUE(run(requestJson(kFrame, target)).success) << boundsJson(target);
    }
}

TEST_F(ResizeFlow, TheWindowListRecordMustIdentifyTheWindow) {
    struct Case {
        const char* name;
        void (*change)(FakeWindow&);
        Bounds expected;
    };
    const Case cases[] = {
        {"no such window", [](FakeWindow& w) { w.number.reset(); }, kFrame},
        {"no owner", [](FakeWindow& w) { w.listHasPid = false; }, kFrame},
        {"no title", [](FakeWindow& w) { w.listName.reset(); }, kFrame},
        {"empty title", [](FakeWindow& w) { w.listName = ""; }, kFrame},
        {"no layer", [](FakeWindow& w) { w.layer.reset(); }, kFrame},
        {"layer above", [](FakeWindow& w) { w.layer = 3; }, kFrame},
        {"dock layer", [](FakeWindow& w) { w.layer = 20; }, kFrame},
        {"no bounds", [](FakeWindow& w) { w.listHasBounds = false; }, kFrame},
        {"x off by 1.5", [](FakeWindow&) {}, {101.5, 100, 402, 325}},
        {"y off by 1.5", [](FakeWindow&) {}, {100, 98.5, 402, 325}},
        {"width off by 1.5", [](FakeWindow&) {}, {100, 100, 403.5, 325}},
        {"height off by 1.5", [](FakeWindow&) {}, {100, 100, 402, 323.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario fresh;
        c.change(fresh.window());
        EXPECT_EQ(fresh.run(requestJson(c.expected)), failure("conflict"));
        EXPECT_TRUE(fresh.windows.calls.empty());
    }
}

TEST_F(ResizeFlow, ExpectedBoundsOffByExactlyOneStillMatch) {
    EXPECT_TRUE(run(requestJson({101, 99, 403, 324})).success);
}

TEST_F(ResizeFlow, NeverTouchesWindowsOfItsOwnOrItsParentProcess) {
    for (const std::int32_t pid : {kIds.own, kIds.parent}) {
        Scenario fresh;
        fresh.window().pid = pid;
        // The process check comes before the request's owner and title checks.
        EXPECT_EQ(fresh.run(requestJson(kFrame, kTarget, R"(,"ownerPid":1,"windowTitle":"x")")),
                  failure("unsupported"));
        EXPECT_TRUE(fresh.windows.calls.empty());
    }
}

TEST_F(ResizeFlow, TheRequestsOwnerAndTitleMustAgree) {
    EXPECT_EQ(run(requestJson(kFrame, kTarget, R"(,"ownerPid":4243)")), failure("conflict"));
    EXPECT_EQ(run(requestJson(kFrame, kTarget, R"(,"windowTitle":"editor")")), failure("conflict"));
    EXPECT_EQ(run(requestJson(kFrame, kTarget, R"(,"windowTitle":"Editor ")")),
              failure("conflict"));
    EXPECT_TRUE(windows.calls.empty());
    EXPECT_TRUE(
        run(requestJson(kFrame, kTarget, R"(,"ownerPid":4242,"windowTitle":"Editor")")).success);
}

TEST_F(ResizeFlow, TitlesCompareUnderCanonicalEquivalence) {
    // "Café" with a precomposed é in the window, decomposed in the request, and the reverse
    // between the window list and the accessibility route.
    window().listName = "Caf\xC3\xA9";
    window().title = "Cafe\xCC\x81";
    const auto response = run(requestJson(kFrame, kTarget, R"(,"windowTitle":"Cafe\u0301")"));
    EXPECT_TRUE(response.success);
    EXPECT_EQ(response.windowTitle, "Caf\xC3\xA9");
}

TEST_F(ResizeFlow, UnsupportedAfterVerificationCarriesTheVerifiedFields) {
    struct Case {
        const char* name;
        void (*change)(FakeWindowSystem&);
    };
    const Case cases[] = {
        {"windows unreadable", [](FakeWindowSystem& s) { s.windowsReadable = false; }},
        {"no title match", [](FakeWindowSystem& s) { s.windows[0].title = "Other"; }},
        {"title unreadable", [](FakeWindowSystem& s) { s.windows[0].title.reset(); }},
        {"bounds unreadable", [](FakeWindowSystem& s) { s.windows[0].sizeReadable = false; }},
        {"bounds elsewhere",
         [](FakeWindowSystem& s) {
             s.windows[0].listHasBounds = true;
             s.windows[0].positionReadable = false;
         }},
        {"ambiguous",
         [](FakeWindowSystem& s) {
             FakeWindow twin = s.windows[0];
             twin.element = 3;
             twin.number = 79;
             s.windows.push_back(twin);
         }},
        {"minimised", [](FakeWindowSystem& s) { s.windows[0].minimized = true; }},
        {"full screen", [](FakeWindowSystem& s) { s.windows[0].fullScreen = true; }},
        {"size fixed", [](FakeWindowSystem& s) { s.windows[0].sizeSettable = false; }},
        {"size query fails", [](FakeWindowSystem& s) { s.windows[0].sizeSettable.reset(); }},
        {"position fixed", [](FakeWindowSystem& s) { s.windows[0].positionSettable = false; }},
        {"position query fails",
         [](FakeWindowSystem& s) { s.windows[0].positionSettable.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario fresh;
        c.change(fresh.windows);
        EXPECT_EQ(fresh.run(requestJson()), verifiedFailure("unsupported"));
        EXPECT_TRUE(fresh.windows.calls.empty());
        EXPECT_TRUE(fresh.sleeper.waits.empty());
    }
}

TEST_F(ResizeFlow, SkipsUnreadableWindowsAndUnknownStatesWhileSearching) {
    FakeWindow unreadable = window();
    unreadable.element = 9;
    unreadable.title.reset();
    unreadable.number.reset();
    windows.windows.insert(windows.windows.begin(), unreadable);
    FakeWindow elsewhere = window();
    elsewhere.element = 8;
    elsewhere.frame.x += 50;
    elsewhere.number.reset();
    windows.windows.push_back(elsewhere);
    windows.windows[1].minimized.reset();
    windows.windows[1].fullScreen.reset();
    EXPECT_TRUE(run(requestJson()).success);
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"size 1 600x450", "position 1 200,150"}));
}

TEST_F(ResizeFlow, ReidentifiesJustBeforeActing) {
    struct Case {
        const char* name;
        void (*change)(FakeWindow&);
        bool conflict;
    };
    const Case cases[] = {
        {"moved by 1.5", [](FakeWindow& w) { w.frame.x += 1.5; }, true},
        {"grew by 1.5", [](FakeWindow& w) { w.frame.height += 1.5; }, true},
        {"moved by 1.0", [](FakeWindow& w) { w.frame.y -= 1.0; }, false},
        {"gone", [](FakeWindow& w) { w.number.reset(); }, true},
        {"bounds gone", [](FakeWindow& w) { w.listHasBounds = false; }, true},
        {"title changed", [](FakeWindow& w) { w.listName = "Editor 2"; }, true},
        {"owner gone", [](FakeWindow& w) { w.listHasPid = false; }, true},
        {"owner changed", [](FakeWindow& w) { w.pid = 4343; }, true},
        {"layer changed", [](FakeWindow& w) { w.layer = 3; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario fresh;
        const auto change = c.change;
        fresh.windows.beforeLookup = [change](int lookup, FakeWindowSystem& s) {
            if (lookup == 2) {
                change(s.windows[0]);
            }
        };
        const ResizeResponse response = fresh.run(requestJson());
        if (c.conflict) {
            EXPECT_EQ(response, verifiedFailure("conflict"));
            EXPECT_TRUE(fresh.windows.calls.empty());
        } else {
            EXPECT_TRUE(response.success);
        }
    }
}

TEST_F(ResizeFlow, AClampedSizeIsRolledBackToTheListedRectangle) {
    window().minimumSize = platform::windows::Size{300, 250};
    // The host's idea of the rectangle is half a point off; the rollback uses the listed one.
    EXPECT_EQ(run(requestJson({100.5, 100, 402, 325.5}, {200, 150, 200, 150})),
              verifiedFailure("unsupported", kFrame));
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"size 1 200x150", "position 1 200,150",
                                                       "size 1 402x325", "position 1 100,100"}));
    EXPECT_EQ(sleeper.waits, (std::vector<double>{0.18, 0.1}));
}

TEST_F(ResizeFlow, ASizeThatCannotBeSetSkipsThePositionAndRollsBack) {
    window().setSizeFails = true;
    EXPECT_EQ(run(requestJson()), verifiedFailure("unsupported", kFrame));
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"size 1 600x450", "size 1 402x325"}));
    EXPECT_EQ(sleeper.waits, (std::vector<double>{0.18, 0.1}));
}

TEST_F(ResizeFlow, APositionThatFailsIsNotASuccessEvenWhenTheWindowMoved) {
    window().setPositionFails = true;
    window().frame = {kTarget.x, kTarget.y, kFrame.width, kFrame.height};
    EXPECT_EQ(
        run(requestJson({kTarget.x, kTarget.y, kFrame.width, kFrame.height})),
        verifiedFailure("unsupported", Bounds{kTarget.x, kTarget.y, kFrame.width, kFrame.height}));
}

TEST_F(ResizeFlow, BothRoutesMustShowTheTarget) {
    // The application ignores the request but says nothing.
    window().setsHonoured = 0;
    EXPECT_EQ(run(requestJson()), verifiedFailure("unsupported", kFrame));

    // The accessibility route shows the target but the window list no longer has bounds.
    Scenario listLost;
    listLost.windows.beforeLookup = [](int lookup, FakeWindowSystem& s) {
        if (lookup == 3) {
            s.windows[0].listHasBounds = false;
        }
    };
    EXPECT_EQ(listLost.run(requestJson()), verifiedFailure("unsupported", kFrame));
    EXPECT_EQ(listLost.windows.calls.size(), 4u);
}

TEST_F(ResizeFlow, RollbackWithUnreadableBoundsLeavesThemOut) {
    windows.beforeLookup = [](int lookup, FakeWindowSystem& s) {
        if (lookup == 2) {
            s.windows[0].positionReadable = false;
        }
    };
    EXPECT_EQ(run(requestJson()), verifiedFailure("unsupported"));
    EXPECT_EQ(windows.calls.size(), 4u);
}

TEST(Matches, AllowsOnePointPerValueAndNeverNaN) {
    const Bounds a{0, 0, 100, 100};
    EXPECT_TRUE(matches(a, {1, -1, 101, 99}));
    EXPECT_FALSE(matches(a, {1.0000001, 0, 100, 100}));
    EXPECT_FALSE(matches(a, {0, 0, 100, std::numeric_limits<double>::quiet_NaN()}));
}

}  // namespace
}  // namespace window_resize

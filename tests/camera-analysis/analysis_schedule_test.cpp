#include "camera-analysis/analysis_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/camera-analysis/face_builder.h"

namespace {

using common::Orientation;
using platform::video::Transform;

TEST(OrientationFor, ReadsTheAngleOfTheFirstTwoCoefficients) {
    struct Case {
        double a, b;
        Orientation expected;
    };
    const double halfPi = std::acos(0.0);
    for (const Case& c : {
             Case{1, 0, Orientation::up}, Case{0, 1, Orientation::right},
             Case{0, -1, Orientation::left}, Case{-1, 0, Orientation::down},
             Case{-1, -1e-9, Orientation::down},
             Case{std::cos(halfPi + 0.09), std::sin(halfPi + 0.09), Orientation::right},
             Case{std::cos(halfPi + 0.11), std::sin(halfPi + 0.11), Orientation::up},
             Case{std::cos(-halfPi - 0.09), std::sin(-halfPi - 0.09), Orientation::left},
             Case{std::cos(3.05), std::sin(3.05), Orientation::down},
             Case{std::cos(0.3), std::sin(0.3), Orientation::up},
             Case{0, 2, Orientation::right},  // scaled matrices keep their angle
         }) {
        Transform t;
        t.a = c.a;
        t.b = c.b;
        t.c = 99;  // never read
        t.d = -99;
        EXPECT_EQ(camera_analysis::orientation(t), c.expected) << c.a << ", " << c.b;
    }
}

TEST(OrientedSize, SwapsForQuarterTurnsAndDropsSigns) {
    EXPECT_EQ(camera_analysis::orientedSize(1920, 1080, Orientation::right).width, 1080);
    EXPECT_EQ(camera_analysis::orientedSize(1920, 1080, Orientation::left).height, 1920);
    EXPECT_EQ(camera_analysis::orientedSize(1920, 1080, Orientation::down).width, 1920);
    const camera_analysis::Size s = camera_analysis::orientedSize(-640, -480, Orientation::up);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 480);
}

TEST(Intervals, GrowWithTheDuration) {
    EXPECT_EQ(camera_analysis::faceIntervalSec(10), 0.25);
    EXPECT_EQ(camera_analysis::expressionIntervalSec(10), 0.05);
    EXPECT_EQ(camera_analysis::faceIntervalSec(18000), 0.36);
    EXPECT_EQ(camera_analysis::expressionIntervalSec(18000), 0.3);
    EXPECT_EQ(camera_analysis::faceIntervalSec(12500), 0.25);
    EXPECT_EQ(camera_analysis::expressionIntervalSec(3000), 0.05);
}

TEST(AdvancedDueTime, StepsWholeIntervalsPastTheFrame) {
    EXPECT_EQ(camera_analysis::advancedDueTime(0, 0.25, 0.000001), 0.25);
    EXPECT_EQ(camera_analysis::advancedDueTime(0, 0.25, 0.7), 0.75);
    EXPECT_EQ(camera_analysis::advancedDueTime(0.25, 0.25, 0.500001), 0.75);
    // A frame long after the schedule: still past it, without looping forever.
    const double far = camera_analysis::advancedDueTime(0, 0.05, 1e9);
    EXPECT_GT(far, 1e9);
    EXPECT_LT(far, 1e9 + 0.1);
    EXPECT_GT(camera_analysis::advancedDueTime(0, 0.05, 1e300), 1e300);
}

// Frames whose detections all succeed: the prediction names every frame the schedule
// makes due, and on evenly spaced frames no other.
TEST(MayFallDue, ForeseesEveryDueFrameOfASucceedingSchedule) {
    struct Track {
        const char* name;
        std::vector<double> times;
        bool even;
    };
    std::vector<Track> tracks = {
        {"30 fps", {}, true}, {"29.97 fps", {}, true}, {"25 fps", {}, true}, {"uneven", {}, false}};
    for (int i = 0; i < 3600; ++i) {
        tracks[0].times.push_back(i * 512 / 15360.0);
        tracks[1].times.push_back(i * 1001 / 30000.0);
        tracks[2].times.push_back(i / 25.0);
        tracks[3].times.push_back(i / 30.0 + 0.004 * ((i * 7) % 5 - 2) + (i > 1000 ? 0.3 : 0));
    }
    for (const Track& track : tracks) {
        for (const double interval : {0.25, 0.05, 0.0731}) {
            SCOPED_TRACE(std::string(track.name) + ", every " + std::to_string(interval));
            double next = 0;
            double previous = -INFINITY;
            int extra = 0;
            for (const double t : track.times) {
                const double tq = t + camera_analysis::kDueTolerance;
                const bool due = tq >= next;
                if (due) {
                    next = camera_analysis::advancedDueTime(next, interval, tq);
                }
                const bool foreseen = camera_analysis::mayFallDue(t, previous, interval);
                EXPECT_TRUE(foreseen || !due) << t;
                extra += foreseen && !due ? 1 : 0;
                previous = t;
            }
            if (track.even) {
                EXPECT_EQ(extra, 0);
            }
        }
    }
    // Before the first due time nothing falls due; without a known predecessor anything
    // from then on may.
    EXPECT_FALSE(camera_analysis::mayFallDue(-0.5, -INFINITY, 0.25));
    EXPECT_TRUE(camera_analysis::mayFallDue(7.3, -INFINITY, 0.25));
    EXPECT_TRUE(camera_analysis::mayFallDue(7.3, NAN, 0.25));
    EXPECT_TRUE(camera_analysis::mayFallDue(7.3, 7.4, 0.25));
    EXPECT_FALSE(camera_analysis::mayFallDue(7.3, 7.29, 0.25));
    EXPECT_TRUE(camera_analysis::mayFallDue(7.5 - 0.0000015, 7.49, 0.25));
}

TEST(ChosenFace, LargestConfidentFaceAndEarliestOfEqualOnes) {
    using camera_analysis_test::boxOnly;
    EXPECT_EQ(camera_analysis::chosenFace({}), nullptr);
    {
        const std::vector faces = {boxOnly(0, 0, 0.1, 0.1, 0.9f), boxOnly(0, 0, 0.5, 0.5, 0.4f)};
        EXPECT_EQ(camera_analysis::chosenFace(faces), &faces[0]);
    }
    {
        const std::vector faces = {boxOnly(0, 0, 0.2, 0.1, 0.9f), boxOnly(0.5, 0, 0.1, 0.2, 0.9f)};
        EXPECT_EQ(camera_analysis::chosenFace(faces), &faces[0]);
    }
    {
        const std::vector faces = {boxOnly(0, 0, 0.2, 0.1, 0.6f), boxOnly(0.5, 0, 0.2, 0.2, 0.5f)};
        EXPECT_EQ(camera_analysis::chosenFace(faces), &faces[1]);
    }
    {
        const std::vector faces = {boxOnly(0, 0, 0.2, 0.1, 0.49f)};
        EXPECT_EQ(camera_analysis::chosenFace(faces), nullptr);
    }
}

TEST(Progress, FractionIsHeldWithinZeroAndOne) {
    EXPECT_EQ(camera_analysis::progressFraction(5, 10), 0.5);
    EXPECT_EQ(camera_analysis::progressFraction(-1, 10), 0);
    EXPECT_EQ(camera_analysis::progressFraction(12, 10), 1);
}

TEST(Progress, LineHasTheShortestFormWithADigitAfterThePoint) {
    EXPECT_EQ(camera_analysis::progressLine(0.01), "progress 0.01");
    EXPECT_EQ(camera_analysis::progressLine(0.5), "progress 0.5");
    EXPECT_EQ(camera_analysis::progressLine(0.1234), "progress 0.1234");
    EXPECT_EQ(camera_analysis::progressLine(1.0), "progress 1.0");
    EXPECT_EQ(camera_analysis::progressLine(0.0001), "progress 0.0001");
    EXPECT_EQ(camera_analysis::progressLine(0), "progress 0.0");
}

}  // namespace

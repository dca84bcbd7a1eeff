#include "camera-analysis/camera_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/faces/fake_face_detector.h"
#include "tests/camera-analysis/face_builder.h"
#include "tests/camera-analysis/fake_video.h"

namespace {

using camera_analysis_test::ScriptedFrame;
using camera_analysis_test::VideoScript;
using platform::faces::FakeFaceDetector;
using platform::faces::Request;

class RecordingOutput final : public camera_analysis::ToolOutput {
  public:
    void writeDocument(std::string_view bytes) override {
        out += bytes;
        ++documentWrites;
    }
    void writeErrorLine(std::string_view text) override { errLines.emplace_back(text); }

    std::string out;
    int documentWrites = 0;
    std::vector<std::string> errLines;
};

// Runs the tool logic on a scripted video with a scripted detector.
struct Rig {
    // Hands the run a detector that it may own and destroy, while the rig keeps the fake.
    class Forwarding final : public platform::faces::FaceDetector {
      public:
        explicit Forwarding(FakeFaceDetector& fake) : fake_(fake) {}
        platform::Result<std::vector<platform::faces::FaceObservation>> findFaces(
            Request request, const platform::faces::GrayImage& image,
            common::Orientation orientation) const override {
            return fake_.findFaces(request, image, orientation);
        }
        void describeFaces(Request request, const platform::faces::GrayImage& image,
                           common::Orientation orientation,
                           std::vector<platform::faces::FaceObservation>& faces) const override {
            fake_.describeFaces(request, image, orientation, faces);
        }

      private:
        FakeFaceDetector& fake_;
    };

    int run(std::vector<std::string> args = {"tool", "/videos/clip.mp4"}) {
        camera_analysis::Services services;
        services.openAsset = [this](const std::string& path) {
            openedPath = path;
            return camera_analysis_test::assetFor(video, videoLog);
        };
        services.openDetector =
            [this]() -> platform::Result<std::unique_ptr<platform::faces::FaceDetector>> {
            if (!modelError.empty()) {
                return platform::Failure{modelError};
            }
            return std::make_unique<Forwarding>(fake);
        };
        services.overlapStages = overlapStages;
        services.skipUndueFrames = skipUndueFrames;
        status = camera_analysis::runCameraAnalysis(args, services, output);
        return status;
    }

    std::vector<std::string> progressLines() const {
        std::vector<std::string> lines;
        for (const auto& l : output.errLines) {
            if (l.rfind("progress ", 0) == 0) {
                lines.push_back(l);
            }
        }
        return lines;
    }

    // Requests made, keyed by the frame marker (the frame's index).
    std::vector<std::pair<int, Request>> requests() const {
        std::vector<std::pair<int, Request>> out;
        for (const auto& c : detector->calls()) {
            out.emplace_back(c.firstPixel, c.request);
        }
        return out;
    }

    common::json::Value document() const {
        auto doc = common::json::readDocument(output.out);
        EXPECT_TRUE(doc) << output.out;
        return doc ? *doc : common::json::Value{};
    }

    VideoScript video;
    std::shared_ptr<platform::video::FakeVideoLog> videoLog =
        std::make_shared<platform::video::FakeVideoLog>();
    FakeFaceDetector fake;
    FakeFaceDetector* detector = &fake;
    std::string modelError;
    bool overlapStages = true;
    bool skipUndueFrames = true;
    std::string openedPath;
    RecordingOutput output;
    int status = -1;
};

class DriverTest : public testing::Test, public Rig {};

std::vector<double> numbers(const common::json::Value& object, std::vector<std::string> keys) {
    std::vector<double> out;
    for (const auto& key : keys) {
        const common::json::Value* v = object.find(key);
        out.push_back(v != nullptr ? v->numberAsDouble().value_or(NAN) : NAN);
    }
    return out;
}

constexpr auto L = Request::faceLandmarks;
constexpr auto R = Request::faceRectangles;

TEST_F(DriverTest, ThirtyFramesPerSecondFollowsBothSchedules) {
    video.frames = camera_analysis_test::evenFrames(16, 30);
    ASSERT_EQ(run(), 0);
    // Frame 1 (1/30 s) is not analysed; frame 2 runs landmarks for a sample only; frame 8
    // (0.267 s) is due on both schedules.
    const std::vector<std::pair<int, Request>> expected = {
        {0, L}, {2, L}, {3, L}, {5, L}, {6, L}, {8, L}, {9, L}, {11, L}, {12, L}, {14, L}, {15, L}};
    EXPECT_EQ(requests(), expected);
}

TEST_F(DriverTest, NoExpressionsRunsOnlyTheRectangleDetector) {
    video.frames = camera_analysis_test::evenFrames(31, 30);
    ASSERT_EQ(run({"tool", "clip.mp4", "--no-expressions", "extra"}), 0);
    const std::vector<std::pair<int, Request>> expected = {
        {0, R}, {8, R}, {15, R}, {23, R}, {30, R}};
    EXPECT_EQ(requests(), expected);
    EXPECT_EQ(output.out, R"({"faces":[]})");
    EXPECT_EQ(output.documentWrites, 1);
}

TEST_F(DriverTest, MicrosecondToleranceMakesSummedDueTimesCount) {
    // At 20 fps every frame is on the 0.05 s grid; 0.05 × 3 sums to just above 0.15.
    video.frames = camera_analysis_test::evenFrames(8, 20);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(detector->calls().size(), 8u);
}

TEST_F(DriverTest, EmptyDocumentWhenNoFaceIsFound) {
    video.frames = camera_analysis_test::evenFrames(10, 30);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(output.out,
              R"({"expressions":{"fields":["timeMs","cx","cy","faceWidth","roll","yaw","pitch",)"
              R"("eyeL","eyeR","mouthOpen","mouthWidth","smile","browL","browR","visionYaw",)"
              R"("visionPitch","quality"],"samples":[],"version":1},"faces":[]})");
}

TEST_F(DriverTest, OneDetectionServesTheFaceBoxAndTheSample) {
    video.frames = {{0.5, true, 0}};
    auto face = camera_analysis_test::observation(camera_analysis_test::levelFace());
    face.boundingBox = {0.25, 0.125, 0.5, 0.375};
    fake.answer({true, {camera_analysis_test::boxOnly(0, 0, 0.9, 0.9, 0.4f), face}, ""});
    video.track->naturalWidth = 1024;
    video.track->naturalHeight = 1024;
    ASSERT_EQ(run(), 0);
    const common::json::Value doc = document();
    const common::json::Array& faces = *doc.find("faces")->asArray();
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(numbers(faces[0], {"timeMs", "x", "y", "width", "height"}),
              (std::vector<double>{500, 0.25, 0.5, 0.5, 0.375}));
    const common::json::Array& samples = *doc.find("expressions")->find("samples")->asArray();
    ASSERT_EQ(samples.size(), 1u);
    const common::json::Array& row = *samples[0].asArray();
    ASSERT_EQ(row.size(), 17u);
    EXPECT_EQ(row[0].numberAsDouble(), 500);
    EXPECT_EQ(row[1].numberAsDouble(), 0.5);     // cx
    EXPECT_EQ(row[2].numberAsDouble(), 0.6875);  // cy = 1 − (0.125 + 0.1875)
    EXPECT_EQ(row[7].numberAsDouble(), 0.25);    // eyeL
    EXPECT_EQ(row[16].numberAsDouble(), 0.75);   // quality
}

TEST_F(DriverTest, FaceWithoutUsableLandmarksGivesABoxButNoSample) {
    video.frames = {{0, true, 0}};
    fake.answer({true, {camera_analysis_test::boxOnly(0.1, 0.1, 0.2, 0.2, 0.9f)}, ""});
    ASSERT_EQ(run(), 0);
    const common::json::Value doc = document();
    EXPECT_EQ(doc.find("faces")->asArray()->size(), 1u);
    EXPECT_TRUE(doc.find("expressions")->find("samples")->asArray()->empty());
}

TEST_F(DriverTest, SlotWithoutAFaceStillAdvances) {
    video.frames = camera_analysis_test::evenFrames(9, 30);
    fake.answer({true, {}, ""});
    ASSERT_EQ(run({"tool", "clip", "--no-expressions"}), 0);
    const std::vector<std::pair<int, Request>> expected = {{0, R}, {8, R}};
    EXPECT_EQ(requests(), expected);
}

TEST_F(DriverTest, DetectionErrorRetriesTheSameSlotOnTheNextFrame) {
    video.frames = camera_analysis_test::evenFrames(9, 30);
    fake.answer({false, {}, "busy"});
    fake.answer({true, {camera_analysis_test::boxOnly(0.1, 0.1, 0.2, 0.2, 0.9f)}, ""});
    ASSERT_EQ(run({"tool", "clip", "--no-expressions"}), 0);
    const std::vector<std::pair<int, Request>> expected = {{0, R}, {1, R}, {8, R}};
    EXPECT_EQ(requests(), expected);
    const common::json::Value doc = document();
    const common::json::Array& faces = *doc.find("faces")->asArray();
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].find("timeMs")->numberAsDouble(), 33.3333);
    for (const auto& line : output.errLines) {
        EXPECT_EQ(line.find("busy"), std::string::npos);
    }
}

TEST_F(DriverTest, FramesWithoutTimeOrPictureAreSkippedEntirely) {
    video.frames = {{std::nan(""), true, 1}, {5, false, 2}, {INFINITY, true, 3}, {6, true, 4}};
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(detector->calls().size(), 1u);
    EXPECT_EQ(detector->calls()[0].firstPixel, 4);
    EXPECT_EQ(progressLines(), std::vector<std::string>{"progress 0.6"});
}

TEST_F(DriverTest, ProgressStepsOfAtLeastOnePercent) {
    video.frames = {{0, true, 0},    {0.05, true, 1}, {0.15, true, 2}, {0.2, true, 3},
                    {0.26, true, 4}, {9.95, true, 5}, {10, true, 6},   {12, true, 7}};
    ASSERT_EQ(run(), 0);
    // 1.0 is never reached 0.01 above the last line (0.995).
    const std::vector<std::string> expected = {"progress 0.015", "progress 0.026",
                                               "progress 0.995"};
    EXPECT_EQ(progressLines(), expected);
    // Frames past the end are still analysed and recorded.
    EXPECT_EQ(requests().back().first, 7);
}

TEST_F(DriverTest, ProgressReachesOneWhenItJumps) {
    video.frames = {{0.5, true, 0}, {11, true, 1}};
    ASSERT_EQ(run(), 0);
    const std::vector<std::string> expected = {"progress 0.05", "progress 1.0"};
    EXPECT_EQ(progressLines(), expected);
}

TEST_F(DriverTest, QuarterTurnedVideoIsDetectedUpright) {
    video.track->preferredTransform = {0, 1, -1, 0, 0, 0};
    video.frames = {{0, true, 0}};
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(detector->calls().size(), 1u);
    EXPECT_EQ(detector->calls()[0].orientation, common::Orientation::right);
    // The detector gets the stored picture; turning it is the detector's job.
    EXPECT_EQ(detector->calls()[0].width, 64);
}

TEST_F(DriverTest, RelativePathIsResolvedAgainstTheCurrentDirectory) {
    ASSERT_EQ(run({"tool", "clip.mp4"}), 0);
    EXPECT_EQ(openedPath.front(), '/');
    EXPECT_EQ(openedPath.substr(openedPath.size() - 9), "/clip.mp4");
}

// A failure: the one error line, the status, and nothing on standard output.
struct FailureCase {
    std::string name;
    std::function<void(Rig&)> arrange;
    std::vector<std::string> args;
    int status;
    std::string message;
};

// Test names print the case's name rather than its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DriverFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(DriverFailureTest, EndsWithOneMessage) {
    Rig t;
    t.video.frames = camera_analysis_test::evenFrames(3, 30);
    GetParam().arrange(t);
    EXPECT_EQ(t.run(GetParam().args), GetParam().status);
    EXPECT_EQ(t.output.out, "");
    ASSERT_FALSE(t.output.errLines.empty());
    EXPECT_EQ(t.output.errLines.back(), GetParam().message);
}

const FailureCase kFailures[] = {
    {"NoArguments", [](Rig&) {}, {"tool"}, 2, "Expected a camera video path"},
    {"NoArgumentsAtAll", [](Rig&) {}, {}, 2, "Expected a camera video path"},
    {"NaNDuration",
     [](Rig& t) { t.video.duration = std::nan(""); },
     {"tool", "x"},
     3,
     "Invalid camera duration"},
    {"ZeroDurationBeforeTrackTest",
     [](Rig& t) {
         t.video.duration = 0;
         t.video.track.reset();
     },
     {"tool", "x"},
     3,
     "Invalid camera duration"},
    {"InfiniteDuration",
     [](Rig& t) { t.video.duration = INFINITY; },
     {"tool", "x"},
     3,
     "Invalid camera duration"},
    {"NoVideoTrack",
     [](Rig& t) { t.video.track.reset(); },
     {"tool", "x"},
     3,
     "No camera video track"},
    {"ModelUnavailable",
     [](Rig& t) { t.modelError = "/models/x.dat: No such file"; },
     {"tool", "x"},
     5,
     "Face model unavailable: /models/x.dat: No such file"},
    {"ModelUnavailableReasonOnOneLine",
     [](Rig& t) { t.modelError = "/models/x.dat: bad\n   while reading\r\n"; },
     {"tool", "x"},
     5,
     "Face model unavailable: /models/x.dat: bad while reading"},
    {"ReadingDoesNotStart",
     [](Rig& t) {
         t.video.startFails = true;
         t.video.startError = "Invalid data found when processing input";
     },
     {"tool", "x"},
     5,
     "Cannot read camera video: Invalid data found when processing input"},
    {"ReadingDoesNotStartWithoutError",
     [](Rig& t) { t.video.startFails = true; },
     {"tool", "x"},
     5,
     "Cannot read camera video: The operation couldn't be completed. (camera error 1.)"},
    {"ReadingFailsMidway",
     [](Rig& t) {
         t.video.failsAtEnd = true;
         t.video.endError = "Error while decoding";
     },
     {"tool", "x"},
     5,
     "Cannot read camera video: Error while decoding"},
    {"ReadingFailsWithoutError",
     [](Rig& t) { t.video.failsAtEnd = true; },
     {"tool", "x"},
     5,
     "Cannot read camera video: The operation couldn't be completed. (camera error 2.)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DriverFailureTest, testing::ValuesIn(kFailures),
                         [](const auto& info) { return info.param.name; });

TEST_F(DriverTest, ModelIsLoadedBeforeAnyFrameIsRead) {
    modelError = "unreadable";
    video.frames = camera_analysis_test::evenFrames(3, 30);
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(output.errLines, std::vector<std::string>{"Face model unavailable: unreadable"});
    EXPECT_TRUE(videoLog->startedFormats.empty());
    EXPECT_EQ(videoLog->nextCalls, 0u);
}

TEST_F(DriverTest, FramesAreReadInTheirOwnRangeWhichTheDetectorIsTold) {
    video.frames = camera_analysis_test::evenFrames(2, 10);  // both due for an expression sample
    video.frames[1].fullRange = false;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(videoLog->startedFormats, std::vector<platform::video::PixelFormat>{
                                            platform::video::PixelFormat::yuv420AnyRange});
    EXPECT_EQ(videoLog->framesDelivered, 2u);
    ASSERT_EQ(detector->calls().size(), 2u);
    EXPECT_FALSE(detector->calls()[0].videoRange);
    EXPECT_TRUE(detector->calls()[1].videoRange);
}

TEST_F(DriverTest, NoExpressionsAloneIsTakenAsThePath) {
    ASSERT_EQ(run({"tool", "--no-expressions"}), 0);
    EXPECT_EQ(openedPath.substr(openedPath.size() - 17), "/--no-expressions");
    EXPECT_EQ(output.out, R"({"faces":[]})");
}

// The three overlapping stages give what one thread gives, and skipping the pictures no
// schedule should need gives what decoding them all gives: the same detector calls in the
// same order, the same progress and the same document, failed detections, frames
// without a picture, a skipped frame that fell due after all and a reader that gives up
// skipping included.
struct StagesCase {
    std::string name;
    std::vector<camera_analysis_test::ScriptedFrame> frames;
    std::vector<std::string> args;
    std::vector<int> failingFrames;  // detections that fail, by the frame's marker
    bool readingFails = false;
    std::optional<std::size_t> skippingFailsAfter = std::nullopt;
    std::size_t readingsWhenSkipping = 1;  // 2: a skipped frame was needed after all
};

// Test names print the case's name rather than its bytes.
void PrintTo(const StagesCase& c, std::ostream* os) {
    *os << c.name;
}

class StagesTest : public testing::TestWithParam<StagesCase> {};

TEST_P(StagesTest, OverlappedStagesAndSkippedPicturesGiveTheOutputOfOneThread) {
    const StagesCase& c = GetParam();
    const auto arrange = [&](Rig& rig, bool overlap, bool skip) {
        rig.overlapStages = overlap;
        rig.skipUndueFrames = skip;
        rig.video.frames = c.frames;
        rig.video.failsAtEnd = c.readingFails;
        rig.video.skippingFailsAfter = c.skippingFailsAfter;
        // Each frame's answer depends on the frame alone, so that a reading started
        // again gets the same answers.
        rig.fake.answerWith([&](const FakeFaceDetector::Call& call) -> FakeFaceDetector::Answer {
            const int frame = call.firstPixel;
            if (std::find(c.failingFrames.begin(), c.failingFrames.end(), frame) !=
                c.failingFrames.end()) {
                return {false, {}, "busy"};
            }
            // A face that moves a little from frame to frame, and now and then a second,
            // smaller one or none at all.
            auto face = camera_analysis_test::observation(camera_analysis_test::rotated(
                camera_analysis_test::levelFace(), {500, 400}, 0.01 * frame));
            face.boundingBox = {0.2 + 0.001 * frame, 0.3, 0.4, 0.3};
            std::vector<platform::faces::FaceObservation> faces;
            if (frame % 7 != 3) {
                faces.push_back(face);
            }
            if (frame % 5 == 1) {
                faces.push_back(camera_analysis_test::boxOnly(0.7, 0.1, 0.1, 0.1, 0.8f));
            }
            return {true, faces, ""};
        });
    };
    Rig one;
    arrange(one, false, false);
    const int status = one.run(c.args);
    EXPECT_GT(one.requests().size(), 0u);
    EXPECT_EQ(one.videoLog->framesSkipped, 0u);
    for (const auto& [overlap, skip] : {std::pair{true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(std::string(overlap ? "three threads" : "one thread") +
                     (skip ? ", skipping" : ""));
        Rig other;
        arrange(other, overlap, skip);
        EXPECT_EQ(other.run(c.args), status);
        EXPECT_EQ(other.output.errLines, one.output.errLines);
        EXPECT_EQ(other.output.out, one.output.out);
        EXPECT_EQ(other.output.documentWrites, one.output.documentWrites);
        if (!skip) {
            EXPECT_EQ(other.requests(), one.requests());
            continue;
        }
        EXPECT_GT(other.videoLog->framesSkipped, 0u);
        EXPECT_EQ(other.videoLog->startedFormats.size(), c.readingsWhenSkipping);
    }
}

std::vector<camera_analysis_test::ScriptedFrame> withGaps(
    std::vector<camera_analysis_test::ScriptedFrame> frames) {
    for (std::size_t i = 3; i < frames.size(); i += 11) {
        frames[i].hasImage = false;
    }
    for (std::size_t i = 6; i < frames.size(); i += 13) {
        frames[i].seconds = std::nan("");
    }
    return frames;
}

// Two frames in three referred to by no other picture (as B pictures are).
std::vector<camera_analysis_test::ScriptedFrame> withUnreferenced(
    std::vector<camera_analysis_test::ScriptedFrame> frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i].unreferenced = i % 3 != 0;
    }
    return frames;
}

const auto kThirty = withUnreferenced(camera_analysis_test::evenFrames(90, 30));

const StagesCase kStagesCases[] = {
    {"BothSchedules", kThirty, {"tool", "clip"}, {}},
    {"FacesOnly", kThirty, {"tool", "clip", "--no-expressions"}, {}},
    // Frame 0's slot falls due again on frame 1, which was skipped.
    {"FailedDetections", kThirty, {"tool", "clip"}, {0, 1, 2, 9, 10, 30}, false, {}, 2},
    {"FailedDetectionsFacesOnly",
     kThirty,
     {"tool", "clip", "--no-expressions"},
     {0, 3, 4, 5},
     false,
     {},
     2},
    // A failure whose retry lands on a decoded frame needs no second reading.
    {"FailedDetectionOnADecodedNeighbour", kThirty, {"tool", "clip", "--no-expressions"}, {8}},
    // A frame without a picture moves no schedule, so the reader's idea of a frame's
    // predecessor can be wrong, and a frame it skipped fall due.
    {"FramesWithoutPictureOrTime",
     withGaps(withUnreferenced(camera_analysis_test::evenFrames(90, 25))),
     {"tool", "clip"},
     {4},
     false,
     {},
     2},
    {"ReadingFailsAtTheEnd",
     withUnreferenced(camera_analysis_test::evenFrames(40, 30)),
     {"tool", "clip"},
     {2},
     true},
    {"ReaderGivesUpSkipping", kThirty, {"tool", "clip"}, {}, false, 50, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, StagesTest, testing::ValuesIn(kStagesCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace

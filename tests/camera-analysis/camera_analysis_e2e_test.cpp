// The built tool on clips made from the shared photos with the ffmpeg command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "camera-analysis/sample_columns.h"
#include "common/json.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

using namespace camera_analysis::column;

const char* const kEmptyDocument =
    R"({"expressions":{"fields":["timeMs","cx","cy","faceWidth","roll","yaw","pitch","eyeL",)"
    R"("eyeR","mouthOpen","mouthWidth","smile","browL","browR","visionYaw","visionPitch",)"
    R"("quality"],"samples":[],"version":1},"faces":[]})";

// Clips are made on first use, once per test process, in a folder of the process's own.
class CameraAnalysisTool : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "camera-analysis-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = std::make_unique<fs::path>(pattern);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*dir_, ec);
        dir_.reset();
    }

    static std::string ffmpeg(const std::string& arguments, const std::string& name) {
        const std::string out = (*dir_ / name).string();
        if (!fs::exists(out)) {
            const std::string command =
                "ffmpeg -v error -nostdin -y " + arguments + " '" + out + "'";
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
        }
        return out;
    }

    // `seconds` of a photo at 30 fps on a 640 × 480 frame, with extra filters after the
    // framing.
    static std::string photoClip(const std::string& name, const std::string& photo,
                                 const std::string& filters = "", double seconds = 1) {
        const std::string chain =
            "scale=-2:480,pad=640:480:(ow-iw)/2:0" + (filters.empty() ? "" : "," + filters);
        return ffmpeg("-loop 1 -i '" + test_support::fixturePath("faces/" + photo) + "' -t " +
                          std::to_string(seconds) + " -r 30 -vf \"" + chain +
                          "\" -c:v libx264 -pix_fmt yuv420p -movflags +faststart",
                      name);
    }

    static std::string level() { return photoClip("level.mp4", "portrait.jpg"); }

    // The level clip stored turned by `transpose` and shown upright through a display
    // matrix (rotation tag `rotate`).
    static std::string quarterTurned(const std::string& name, int transpose, int rotate) {
        const std::string stored =
            ffmpeg("-i '" + level() + "' -vf transpose=" + std::to_string(transpose) +
                       " -c:v libx264 -pix_fmt yuv420p",
                   "stored-" + name);
        return ffmpeg(
            "-i '" + stored + "' -c copy -metadata:s:v:0 rotate=" + std::to_string(rotate), name);
    }

    static test_support::RunResult analyse(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), test_support::toolPath("tessaloop-camera-analysis"));
        test_support::RunOptions options;
        options.timeout = std::chrono::milliseconds(240000);
        // The packed face models go to the build tree's cache, shared by the test
        // processes, not to the user's.
        options.setEnv["XDG_CACHE_HOME"] = TOOLS_TEST_CACHE_DIR;
        return test_support::run(arguments, options);
    }

    struct Analysis {
        common::json::Value document;
        std::vector<std::vector<double>> samples;
        std::vector<std::map<std::string, double>> faces;

        double mean(camera_analysis::column::Index column) const {
            double sum = 0;
            for (const auto& row : samples) {
                sum += row[column];
            }
            return samples.empty() ? NAN : sum / static_cast<double>(samples.size());
        }
    };

    // Runs the tool on `clip`, checks the success form and returns the document.
    static Analysis analysed(const std::string& clip, bool expressions = true) {
        const test_support::RunResult run =
            expressions ? analyse({clip}) : analyse({clip, "--no-expressions"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(run.out.empty());
        EXPECT_NE(run.out.back(), '\n');
        expectOnlyProgress(run.err);
        Analysis a;
        const auto doc = common::json::readDocument(run.out);
        if (!doc) {
            ADD_FAILURE() << run.out;
            return a;
        }
        a.document = *doc;
        for (const common::json::Value& face : *doc->find("faces")->asArray()) {
            std::map<std::string, double> record;
            for (const auto& [key, value] : *face.asObject()) {
                record[key] = *value.numberAsDouble();
            }
            a.faces.push_back(record);
        }
        if (!expressions) {
            return a;
        }
        for (const common::json::Value& row :
             *doc->find("expressions")->find("samples")->asArray()) {
            std::vector<double> numbers;
            for (const common::json::Value& v : *row.asArray()) {
                numbers.push_back(*v.numberAsDouble());
            }
            a.samples.push_back(numbers);
        }
        return a;
    }

    // Standard error of a successful run: only progress lines, each at least 0.01 above
    // the one before.
    static void expectOnlyProgress(const std::string& err) {
        static const std::regex line(R"(progress (0\.[0-9]{1,4}|1\.0))");
        std::size_t start = 0;
        double last = 0;
        while (start < err.size()) {
            const std::size_t end = err.find('\n', start);
            ASSERT_NE(end, std::string::npos) << "unterminated: " << err.substr(start);
            const std::string text = err.substr(start, end - start);
            EXPECT_TRUE(std::regex_match(text, line)) << text;
            const double value = std::stod(text.substr(9));
            EXPECT_GE(value - last, 0.0099) << text;
            last = value;
            start = end + 1;
        }
    }

    static inline std::unique_ptr<fs::path> dir_;
};

TEST_F(CameraAnalysisTool, LevelPortraitGivesACentredFaceOnBothSchedules) {
    const Analysis a = analysed(level());
    // One second: face boxes at 0, 0.25, 0.5 and 0.75 s; samples every 0.05 s.
    ASSERT_EQ(a.faces.size(), 4u);
    ASSERT_EQ(a.samples.size(), 20u);
    EXPECT_EQ(a.faces[1].at("timeMs"), 266.6667);
    EXPECT_EQ(a.samples[1][timeMs], 66.6667);
    for (const auto& face : a.faces) {
        EXPECT_NEAR(face.at("x") + face.at("width") / 2, 0.5, 0.05);
        EXPECT_GT(face.at("width"), 0.2);
        EXPECT_GT(face.at("height"), 0.2);
    }
    for (const auto& row : a.samples) {
        ASSERT_EQ(row.size(), 17u);
        EXPECT_NEAR(row[cx], 0.5, 0.05);
        // The subject leans his head slightly toward the picture's right.
        EXPECT_GT(row[roll], 0.0);
        EXPECT_LT(row[roll], 0.2);
        EXPECT_NEAR(row[yaw], 0, 0.1);
        EXPECT_GT(row[mouthOpen], 0.1);  // a broad smile, teeth showing
        EXPECT_GT(row[quality], 0.3);
        EXPECT_LE(row[quality], 1.0);
    }
}

TEST_F(CameraAnalysisTool, RotatedClipsTurnTheRollByTheirAngle) {
    const double base = analysed(level()).mean(roll);
    const double tenDegrees = 10 * M_PI / 180;
    const Analysis clockwise =
        analysed(photoClip("plus10.mp4", "portrait.jpg", "rotate=10*PI/180"));
    const Analysis counter =
        analysed(photoClip("minus10.mp4", "portrait.jpg", "rotate=-10*PI/180"));
    ASSERT_FALSE(clockwise.samples.empty());
    ASSERT_FALSE(counter.samples.empty());
    EXPECT_NEAR(clockwise.mean(roll) - base, tenDegrees, 0.05);
    EXPECT_NEAR(counter.mean(roll) - base, -tenDegrees, 0.05);
}

TEST_F(CameraAnalysisTool, MirroredClipKeepsEyeLOnThePicturesLeft) {
    const Analysis plain = analysed(level());
    const Analysis mirrored = analysed(photoClip("mirrored.mp4", "portrait.jpg", "hflip"));
    ASSERT_FALSE(mirrored.samples.empty());
    // Eye A is now the subject's left eye: the eye line leans the other way (a naming by
    // the subject's own sides would give a roll near ±π instead).
    EXPECT_NEAR(mirrored.mean(roll), -plain.mean(roll), 0.03);
    EXPECT_NEAR(mirrored.mean(cx), 1 - plain.mean(cx), 0.03);
    EXPECT_NEAR(mirrored.mean(visionYaw), -plain.mean(visionYaw), 0.1);
}

TEST_F(CameraAnalysisTool, PannedClipMovesTheFaceWithThePan) {
    // The frame slides right over a wider canvas by 100 px a second: the face moves left
    // by 100 / 640 of the frame width each second.
    const std::string clip =
        photoClip("pan.mp4", "portrait.jpg", "pad=960:480:160:0,crop=640:480:'100*t':0", 2);
    const Analysis a = analysed(clip);
    ASSERT_GE(a.faces.size(), 7u);
    ASSERT_GE(a.samples.size(), 30u);
    // The least-squares line through (time, cx) has the pan's slope; single points
    // scatter a little about it.
    std::vector<std::pair<double, double>> points;
    for (const auto& row : a.samples) {
        points.emplace_back(row[timeMs] / 1000, row[cx]);
    }
    for (const auto& face : a.faces) {
        points.emplace_back(face.at("timeMs") / 1000, face.at("x") + face.at("width") / 2);
    }
    double st = 0, sc = 0, stt = 0, stc = 0;
    for (const auto& [t, c] : points) {
        st += t;
        sc += c;
        stt += t * t;
        stc += t * c;
    }
    const double n = static_cast<double>(points.size());
    const double slope = (n * stc - st * sc) / (n * stt - st * st);
    const double intercept = (sc - slope * st) / n;
    EXPECT_NEAR(slope, -100.0 / 640, 0.02);
    EXPECT_NEAR(intercept, 0.75, 0.05);
    for (const auto& [t, c] : points) {
        EXPECT_NEAR(c, intercept + slope * t, 0.05) << t;
    }
}

TEST_F(CameraAnalysisTool, QuarterTurnedClipsAreAnalysedUpright) {
    const Analysis plain = analysed(level());
    // Stored turned counter-clockwise and shown turned clockwise, and the other way round.
    for (const auto& clip :
         {quarterTurned("clockwise.mp4", 2, 270), quarterTurned("counter.mp4", 1, 90)}) {
        const Analysis turned = analysed(clip);
        ASSERT_EQ(turned.faces.size(), plain.faces.size()) << clip;
        ASSERT_FALSE(turned.samples.empty()) << clip;
        EXPECT_NEAR(turned.faces[0].at("x"), plain.faces[0].at("x"), 0.03);
        EXPECT_NEAR(turned.faces[0].at("y"), plain.faces[0].at("y"), 0.03);
        EXPECT_NEAR(turned.faces[0].at("width"), plain.faces[0].at("width"), 0.03);
        // The upright frame is 640 × 480, so the box is normalised to it.
        EXPECT_NEAR(turned.mean(cx), plain.mean(cx), 0.03);
        EXPECT_NEAR(turned.mean(cy), plain.mean(cy), 0.03);
        EXPECT_NEAR(turned.mean(roll), plain.mean(roll), 0.03);
    }
}

// Spread (largest − smallest) of `key` over the face boxes.
double spreadOf(const std::vector<std::map<std::string, double>>& faces, const std::string& key) {
    double low = INFINITY;
    double high = -INFINITY;
    for (const auto& face : faces) {
        low = std::min(low, face.at(key));
        high = std::max(high, face.at(key));
    }
    return high - low;
}

void expectSameBoxes(const std::vector<std::map<std::string, double>>& a,
                     const std::vector<std::map<std::string, double>>& b, double tolerance) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].at("timeMs"), b[i].at("timeMs"));
        for (const char* key : {"x", "y", "width", "height"}) {
            EXPECT_NEAR(a[i].at(key), b[i].at(key), tolerance)
                << key << " at " << a[i].at("timeMs");
        }
    }
}

// A still photo: the face never moves, so neither may its box (the detector's window
// alone jumps between pyramid steps 13 % apart).
TEST_F(CameraAnalysisTool, StillClipKeepsItsBoxWithinOnePercent) {
    const Analysis a = analysed(photoClip("still.mp4", "portrait.jpg", "", 3));
    ASSERT_EQ(a.faces.size(), 12u);
    for (const char* key : {"x", "y", "width", "height"}) {
        EXPECT_LT(spreadOf(a.faces, key), 0.01) << key;
    }
    ASSERT_EQ(a.samples.size(), 60u);
    for (Index column : {cx, cy, faceWidth}) {
        double low = INFINITY;
        double high = -INFINITY;
        for (const auto& row : a.samples) {
            low = std::min(low, row[column]);
            high = std::max(high, row[column]);
        }
        EXPECT_LT(high - low, 0.01) << camera_analysis::kFields[column];
    }
    // The samples describe the same box as the records.
    EXPECT_NEAR(a.samples[0][cx], a.faces[0].at("x") + a.faces[0].at("width") / 2, 0.0002);
    EXPECT_NEAR(a.samples[0][faceWidth], a.faces[0].at("width"), 0.0001);
}

// A box depends on its frame alone, not on which frames were analysed before it.
TEST_F(CameraAnalysisTool, NoExpressionsGivesTheBoxesOfTheFullRun) {
    for (const std::string& clip :
         {photoClip("still.mp4", "portrait.jpg", "", 3),
          photoClip("pan.mp4", "portrait.jpg", "pad=960:480:160:0,crop=640:480:'100*t':0", 2)}) {
        const Analysis full = analysed(clip);
        const Analysis facesOnly = analysed(clip, false);
        ASSERT_FALSE(full.faces.empty()) << clip;
        expectSameBoxes(facesOnly.faces, full.faces, 0.001);
    }
}

// The picture zooms in by 1 % a second: the face's width grows with it, smoothly, where
// the detector's window would stand still and then jump a pyramid step.
TEST_F(CameraAnalysisTool, SlowZoomGrowsTheFaceWidthSmoothly) {
    const std::string clip =
        photoClip("zoom.mp4", "portrait.jpg",
                  "scale=w='2*trunc(320*(1+0.01*t))':h=-2:eval=frame,crop=640:480", 8);
    const Analysis a = analysed(clip, false);
    ASSERT_EQ(a.faces.size(), 32u);
    double st = 0, sw = 0, stt = 0, stw = 0;
    for (const auto& face : a.faces) {
        const double t = face.at("timeMs") / 1000;
        st += t;
        sw += face.at("width");
        stt += t * t;
        stw += t * face.at("width");
    }
    const double n = static_cast<double>(a.faces.size());
    const double slope = (n * stw - st * sw) / (n * stt - st * st);
    const double intercept = (sw - slope * st) / n;
    // 1 % of the width a second.
    EXPECT_NEAR(slope / intercept, 0.01, 0.003);
    double widest = 0;
    for (const auto& face : a.faces) {
        const double t = face.at("timeMs") / 1000;
        EXPECT_NEAR(face.at("width"), intercept + slope * t, 0.008) << t;
        EXPECT_GT(face.at("width"), widest - 0.008) << t;
        widest = std::max(widest, face.at("width"));
    }
}

// The same pictures stored turned and shown upright through the display matrix: the
// boxes match the upright clip's frame by frame. Both clips are lossless, so the upright
// pictures are the same to the bit.
TEST_F(CameraAnalysisTool, DisplayMatrixClipMatchesItsUprightTwin) {
    const std::string upright = ffmpeg(
        "-i '" +
            photoClip("pan.mp4", "portrait.jpg", "pad=960:480:160:0,crop=640:480:'100*t':0", 2) +
            "' -c:v libx264 -qp 0 -pix_fmt yuv420p",
        "lossless-pan.mp4");
    const std::string stored =
        ffmpeg("-i '" + upright + "' -vf transpose=2 -c:v libx264 -qp 0 -pix_fmt yuv420p",
               "stored-pan.mp4");
    const std::string turned =
        ffmpeg("-i '" + stored + "' -c copy -metadata:s:v:0 rotate=270", "turned-pan.mp4");
    const Analysis a = analysed(upright);
    const Analysis b = analysed(turned);
    ASSERT_GE(a.faces.size(), 7u);
    expectSameBoxes(b.faces, a.faces, 0.0001);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        for (Index column : {timeMs, cx, cy, faceWidth, roll}) {
            EXPECT_NEAR(b.samples[i][column], a.samples[i][column], 0.0001)
                << camera_analysis::kFields[column] << " in row " << i;
        }
    }
}

TEST_F(CameraAnalysisTool, NoFaceGivesEmptyLists) {
    const test_support::RunResult run = analyse({photoClip("dogs.mp4", "no-face-dogs.jpg")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kEmptyDocument);
    expectOnlyProgress(run.err);
}

TEST_F(CameraAnalysisTool, NoExpressionsGivesOnlyFaces) {
    const test_support::RunResult run = analyse({level(), "--no-expressions"});
    EXPECT_EQ(run.status, 0);
    const auto doc = common::json::readDocument(run.out);
    ASSERT_TRUE(doc) << run.out;
    ASSERT_EQ(doc->asObject()->size(), 1u);
    EXPECT_EQ(doc->find("faces")->asArray()->size(), 4u);
    expectOnlyProgress(run.err);
}

TEST_F(CameraAnalysisTool, ProgressLinesCountUpInSteps) {
    const test_support::RunResult run = analyse({level(), "--no-expressions"});
    // 30 frames over 1 s: every frame moves progress on by 1/30.
    EXPECT_EQ(run.err.substr(0, 32), "progress 0.0333\nprogress 0.0667\n");
    EXPECT_EQ(run.err.substr(run.err.size() - 16), "progress 0.9667\n");
}

TEST_F(CameraAnalysisTool, TinyVideoIsAnalysedWithoutFaces) {
    const std::string clip =
        ffmpeg("-f lavfi -i color=c=gray:s=16x16:r=30 -t 1 -vf scale=1:1 -c:v ffv1", "tiny.mkv");
    const test_support::RunResult run = analyse({clip});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kEmptyDocument);
}

// The packed copy of the models answers for the model's bytes, not for its size and
// time: a model damaged in place between two runs, its size and modification time put
// back, is read again and refused.
TEST_F(CameraAnalysisTool, LandmarkModelDamagedInPlaceFailsTheNextRun) {
    const fs::path folder = *dir_ / "damaged-model";
    fs::create_directories(folder);
    const fs::path model = folder / "landmarks.dat";
    fs::copy_file("/usr/share/dlib/shape_predictor_68_face_landmarks.dat", model);
    const std::string clip =
        ffmpeg("-f lavfi -i color=c=gray:s=64x48:r=30 -t 0.2 -c:v ffv1", "gray.mkv");
    test_support::RunOptions options;
    options.timeout = std::chrono::milliseconds(240000);
    options.setEnv["TESSALOOP_LANDMARK_MODEL"] = model.string();
    options.setEnv["TESSALOOP_CACHE_DIR"] = (folder / "cache").string();
    const std::vector<std::string> arguments{test_support::toolPath("tessaloop-camera-analysis"),
                                             clip, "--no-expressions"};
    const test_support::RunResult first = test_support::run(arguments, options);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_FALSE(fs::is_empty(folder / "cache"));

    struct stat before {};
    ASSERT_EQ(::stat(model.c_str(), &before), 0);
    {
        // Byte 1 holds the format's version number.
        std::fstream file(model, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(1);
        file.put('\x07');
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), times, 0), 0);

    const test_support::RunResult second = test_support::run(arguments, options);
    EXPECT_EQ(second.status, 5);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "Face model unavailable: " + model.string() +
                              ": not a landmark model of a known version\n");
}

// Bad input: one message on standard error after any progress, the status, and nothing
// on standard output.
struct BadInput {
    std::string name;
    std::function<std::vector<std::string>(const fs::path& dir)> arguments;
    int status;
    std::string message;  // the last line of standard error, or its start when ending "…"
};

// Test names print the case's name rather than its bytes.
void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

class BadInputTest : public CameraAnalysisTool, public testing::WithParamInterface<BadInput> {};

std::string writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

TEST_P(BadInputTest, FailsWithItsMessage) {
    const BadInput& c = GetParam();
    const test_support::RunResult run = analyse(c.arguments(*dir_));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.out, "");
    ASSERT_FALSE(run.err.empty());
    ASSERT_EQ(run.err.back(), '\n');
    const std::size_t lastStart = run.err.rfind('\n', run.err.size() - 2);
    const std::string last = run.err.substr(lastStart == std::string::npos ? 0 : lastStart + 1);
    if (c.message.ends_with("…")) {
        const std::string prefix = c.message.substr(0, c.message.size() - 3);
        EXPECT_EQ(last.substr(0, prefix.size()), prefix) << last;
        EXPECT_GT(last.size(), prefix.size() + 1) << "no description: " << last;
    } else {
        EXPECT_EQ(last, c.message + "\n");
    }
    expectOnlyProgress(run.err.substr(0, run.err.size() - last.size()));
}

const BadInput kBadInputs[] = {
    {"NoArgument", [](const fs::path&) { return std::vector<std::string>{}; }, 2,
     "Expected a camera video path"},
    {"NoExpressionsAloneIsThePath",
     [](const fs::path&) { return std::vector<std::string>{"--no-expressions"}; }, 3,
     "Invalid camera duration"},
    {"MissingFile",
     [](const fs::path& d) { return std::vector<std::string>{(d / "absent.mp4").string()}; }, 3,
     "Invalid camera duration"},
    {"EmptyFile",
     [](const fs::path& d) { return std::vector<std::string>{writeFile(d / "empty.mp4", "")}; }, 3,
     "Invalid camera duration"},
    {"TextFile",
     [](const fs::path& d) {
         return std::vector<std::string>{writeFile(d / "notes.mp4", "not a video\n")};
     },
     3, "Invalid camera duration"},
    {"AudioOnly",
     [](const fs::path&) {
         return std::vector<std::string>{test_support::fixturePath("speech/librivox-0880.wav")};
     },
     3, "No camera video track"},
    {"UnknownDuration",
     [](const fs::path& d) {
         const std::string raw = (d / "raw.h264").string();
         const std::string command =
             "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=s=64x48:r=30 "
             "-t 1 -c:v libx264 -f h264 '" +
             raw + "'";
         EXPECT_EQ(std::system(command.c_str()), 0);
         return std::vector<std::string>{raw};
     },
     3, "Invalid camera duration"},
    // Cut part way through the frames: the pictures before the cut are read, then the
    // reader fails on the partial packet.
    {"TruncatedVideo",
     [](const fs::path& d) {
         const std::string whole = (d / "whole.mp4").string();
         const std::string command =
             "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=s=320x240:r=30 -t 2 -c:v libx264 "
             "-pix_fmt yuv420p -movflags +faststart '" +
             whole + "'";
         EXPECT_EQ(std::system(command.c_str()), 0);
         std::ifstream in(whole, std::ios::binary);
         std::string bytes((std::istreambuf_iterator<char>(in)), {});
         return std::vector<std::string>{
             writeFile(d / "truncated.mp4", bytes.substr(0, bytes.size() * 3 / 4))};
     },
     5, "Cannot read camera video: …"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return info.param.name; });

}  // namespace

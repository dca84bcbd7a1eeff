// Every tool that reads a path, through its binary, given what is not a readable media
// file: each answers at once with its own unreadable-input outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "system-speech/messages.h"
#include "tests/platform/ffmpeg/media_files.h"
#include "tests/support/non_regular_files.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

enum class Tool { camera, segmentation, speech };

std::vector<std::string> commandFor(Tool tool, const std::string& path) {
    switch (tool) {
        case Tool::camera:
            return {test_support::toolPath("tessaloop-camera-analysis"), path};
        case Tool::segmentation:
            return {test_support::toolPath("tessaloop-person-segmentation"), path};
        case Tool::speech:
            return {test_support::toolPath("tessaloop-system-speech"), "transcribe", path};
    }
    return {};
}

const char* nameOf(Tool tool) {
    switch (tool) {
        case Tool::camera:
            return "Camera";
        case Tool::segmentation:
            return "Segmentation";
        case Tool::speech:
            return "Speech";
    }
    return "";
}

std::string speechError(std::string_view message) {
    return R"({"error":")" + std::string(message) + "\"}\n";
}

struct Outcome {
    std::string out;
    std::string err;
    int status = 0;
};

// What each tool answers for a path it cannot read as media.
Outcome unreadable(Tool tool) {
    switch (tool) {
        case Tool::camera:
            return {"", "Invalid camera duration\n", 3};
        case Tool::segmentation:
            return {"", "UNREADABLE no video track\n", 3};
        case Tool::speech:
            return {speechError(system_speech::messages::unreadableChunk), "", 3};
    }
    return {};
}

struct NonRegularFileCase {
    Tool tool;
    test_support::NamedPath input;
};

void PrintTo(const NonRegularFileCase& c, std::ostream* out) {
    *out << nameOf(c.tool) << " given " << c.input.path;
}

std::vector<NonRegularFileCase> nonRegularFileCases() {
    std::vector<NonRegularFileCase> cases;
    for (const Tool tool : {Tool::camera, Tool::segmentation, Tool::speech}) {
        for (const auto& input :
             test_support::nonRegularFiles(platform_ffmpeg_test::scratchFolder())) {
            cases.push_back({tool, input});
        }
    }
    return cases;
}

test_support::RunOptions bounded() {
    test_support::RunOptions options;
    options.timeout = 60s;  // a tool that waits on a FIFO is killed and fails the test
    return options;
}

class NotARegularFile : public ::testing::TestWithParam<NonRegularFileCase> {};

TEST_P(NotARegularFile, IsUnreadableAtOnce) {
    const NonRegularFileCase& c = GetParam();
    const test_support::RunResult result =
        test_support::run(commandFor(c.tool, c.input.path), bounded());
    const Outcome expected = unreadable(c.tool);
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(result.status, expected.status);
}

INSTANTIATE_TEST_SUITE_P(Inputs, NotARegularFile, testing::ValuesIn(nonRegularFileCases()),
                         [](const auto& info) {
                             return std::string(nameOf(info.param.tool)) + info.param.input.what;
                         });

TEST(MediaInputs, AFastStartMp4CutBeforeItsFirstPictureIsAReadFailure) {
    const std::string path = platform_ffmpeg_test::clipWithoutMediaData(
        platform_ffmpeg_test::indexFirstClip(), "cut-before-pictures.mp4");
    const std::string reason = "Invalid data found when processing input";

    const auto camera = test_support::run(commandFor(Tool::camera, path), bounded());
    EXPECT_EQ(camera.out, "");
    EXPECT_EQ(camera.err, "Cannot read camera video: " + reason + "\n");
    EXPECT_EQ(camera.status, 5);

    // The header line is out before reading starts, and stays.
    const auto segmentation = test_support::run(commandFor(Tool::segmentation, path), bounded());
    EXPECT_EQ(segmentation.out.rfind("{\"", 0), 0u) << segmentation.out;
    EXPECT_EQ(segmentation.out.find('\n'), segmentation.out.size() - 1) << segmentation.out;
    EXPECT_EQ(segmentation.err, "UNREADABLE " + reason + "\n");
    EXPECT_EQ(segmentation.status, 3);
}

TEST(MediaInputs, AWavWithAnOddTrailingByteIsReadAndMeasured) {
    // 60.5 s of 16-bit mono and one byte more: read and measured, so refused as too long
    // rather than as unreadable; the same without the byte.
    const std::size_t bytes = 2 * 16000 * 121 / 2;
    for (const std::size_t extra : {1, 0}) {
        const std::string path = platform_ffmpeg_test::writeFile(
            "long-" + std::to_string(extra) + ".wav",
            platform_ffmpeg_test::wavBytes(1, 16, 16000, bytes + extra));
        const auto result = test_support::run(commandFor(Tool::speech, path), bounded());
        EXPECT_EQ(result.out, speechError(system_speech::messages::chunkTooLong)) << extra;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 3);
    }
}

}  // namespace

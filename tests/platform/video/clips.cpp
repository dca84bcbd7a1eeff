#include "tests/platform/video/clips.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/process.h"

namespace platform_video_test {

namespace {

namespace fs = std::filesystem;

// Removes the scratch folder when the test process ends.
struct ScratchFolder {
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "video-reading-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~ScratchFolder() {
        if (!path.empty()) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
    std::string path;
};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \n\r\t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \n\r\t") - first + 1);
}

}  // namespace

std::string scratchFolder() {
    static const ScratchFolder folder;
    return folder.path;
}

std::string clip(const std::string& name, const std::vector<std::string>& arguments) {
    const std::string path = (fs::path(scratchFolder()) / name).string();
    if (fs::exists(path)) {
        return path;
    }
    std::vector<std::string> argv = {test_support::programPath("ffmpeg"), "-nostdin", "-v", "error",
                                     "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(path);
    const test_support::RunResult result = test_support::run(argv);
    EXPECT_EQ(result.status, 0) << "ffmpeg could not make " << name << ": " << result.err;
    return path;
}

std::string probe(const std::vector<std::string>& arguments, const std::string& path) {
    std::vector<std::string> argv = {test_support::programPath("ffprobe"), "-v", "error"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(path);
    const test_support::RunResult result = test_support::run(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    return trimmed(result.out);
}

std::string writeFile(const std::string& name, const std::string& bytes) {
    const std::string path = (fs::path(scratchFolder()) / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::uint64_t sampleChecksum(const platform::video::Frame& frame) {
    const bool bgra = frame.format == platform::video::PixelFormat::bgra;
    const int rowBytes[3] = {bgra ? frame.width * 4 : frame.width, (frame.width + 1) / 2,
                             (frame.width + 1) / 2};
    const int rows[3] = {frame.height, (frame.height + 1) / 2, (frame.height + 1) / 2};
    std::uint64_t checksum = 0;
    for (int plane = 0; plane < (bgra ? 1 : 3); ++plane) {
        EXPECT_GE(frame.strides[plane], rowBytes[plane]);
        for (int y = 0; y < rows[plane]; ++y) {
            const std::uint8_t* row = frame.planes[plane] + y * frame.strides[plane];
            for (int x = 0; x < rowBytes[plane]; ++x) {
                checksum += row[x] * static_cast<std::uint64_t>(x + y + 1);
            }
        }
    }
    return checksum;
}

ReadResult readAll(const std::string& path, platform::video::PixelFormat format) {
    ReadResult result;
    auto asset = platform::video::openVideoAsset(path);
    auto started = asset->startReading(format);
    if (!started) {
        result.error = started.failure().description;
        return result;
    }
    const auto reader = std::move(*started);
    result.started = true;
    while (auto frame = reader->next()) {
        result.times.push_back(frame->presentationSeconds);
        result.widths.push_back(frame->width);
        result.heights.push_back(frame->height);
        EXPECT_TRUE(frame->hasImage);
        EXPECT_EQ(frame->format, format);
        result.checksum += sampleChecksum(*frame);
    }
    const auto failure = reader->failure();
    result.failed = failure.has_value();
    result.error = failure ? failure->description : "";
    return result;
}

}  // namespace platform_video_test

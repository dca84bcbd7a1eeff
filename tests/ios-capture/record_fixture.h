// What the `record` end-to-end tests share: a virtual device file per test, the tool's
// command line, and checks of the produced files with ffprobe and a full ffmpeg decode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace ios_capture_test {

inline const std::string kStarted = "Recording started\n";

// A small phone-shaped device keeps the tests quick under the sanitizers too.
std::string device(const std::string& id, const std::string& extra = "");
inline const std::string kSmallVideo = R"("video":{"segments":[{"width":320,"height":692}]})";

struct Probe {
    std::string text;  // ffprobe's key=value lines
    bool has(const std::string& line) const;
    double number(const std::string& key) const;
};

class RecordTool : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the tool with `devices` as its virtual devices; the child starts with the
    // signal actions a host's children have.
    test_support::RunOptions options(const std::string& devices, int cameraAuthorization = 3);
    // The record command line for device `id` and the output path (output_ by default).
    std::vector<std::string> args(const std::string& id, const std::string& path = "") const;
    // Starts recording `id`, waits for the started line, runs `during`, then waits.
    test_support::RunResult recordFor(const std::string& devices, const std::string& id,
                                      const std::function<void(test_support::Child&)>& during);
    std::string success() const;

    // ffprobe's view of `streams` ("v" or "a") in `path` (output_ by default).
    Probe probe(const std::string& streams, const std::string& path = "") const;
    // Checks the shape of a recording at `path` and that every frame decodes.
    void expectPlayable(const std::string& path, bool sound, std::int64_t width = 320,
                        std::int64_t height = 692) const;
    // The same for output_.
    void expectValidFile(bool sound, std::int64_t width = 320, std::int64_t height = 692) const;
    double duration(const std::string& path = "") const;
    // Each decoded frame's time and the frame number drawn into it.
    std::vector<std::pair<double, int>> frameNumbers(std::int64_t w, std::int64_t h,
                                                     const std::string& path = "") const;
    // Mean luma of each row of the last frame (empty when it cannot be decoded).
    std::vector<int> lastFrameRowLumas(std::int64_t w, std::int64_t h) const;

    std::filesystem::path dir_;
    std::string output_;
};

}  // namespace ios_capture_test

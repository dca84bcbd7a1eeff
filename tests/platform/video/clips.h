// Small test clips made with the ffmpeg command line in a temporary folder of this test
// process, each made once on first use; the folder is removed at exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/video/video_asset.h"

namespace platform_video_test {

// The folder, made on first use.
std::string scratchFolder();

// Makes `name` in the scratch folder with `ffmpeg -y <arguments> <path>` unless already
// made, and returns its path. Fails the current test when ffmpeg fails.
std::string clip(const std::string& name, const std::vector<std::string>& arguments);

// Runs ffprobe with `arguments` and the file, returning its standard output trimmed.
std::string probe(const std::vector<std::string>& arguments, const std::string& path);

// Writes `bytes` to `name` in the scratch folder and returns its path.
std::string writeFile(const std::string& name, const std::string& bytes);

struct ReadResult {
    std::vector<double> times;
    std::vector<int> widths;
    std::vector<int> heights;
    bool started = false;
    bool failed = false;
    std::string error;
    std::uint64_t checksum = 0;  // the frames' sampleChecksums added
};

// Every sample of the planes that the frame's format promises, each times its column plus
// row plus one (so that moved samples show too); checks that each stride covers its row.
std::uint64_t sampleChecksum(const platform::video::Frame& frame);

// Reads the whole first video track of `path` in `format`, touching every byte that
// each frame's planes promise (so that a short buffer shows under AddressSanitizer).
ReadResult readAll(const std::string& path, platform::video::PixelFormat format);

}  // namespace platform_video_test

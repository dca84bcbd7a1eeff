// Files for the media tests, made in a temporary folder of this test process that is
// removed at exit: hand-written WAV files and clips from the ffmpeg command line.
#pragma once

#include <string>
#include <vector>

namespace platform_ffmpeg_test {

// The folder, made on first use.
std::string scratchFolder();

// Writes `bytes` to `name` in the scratch folder and returns its path.
std::string writeFile(const std::string& name, const std::string& bytes);
std::string readFile(const std::string& path);

// A PCM WAV file: `dataBytes` bytes of samples (not necessarily whole sample frames),
// the data chunk's size saying so, and the RIFF pad byte after an odd-sized chunk.
std::string wavBytes(int channels, int bitsPerSample, int sampleRate, std::size_t dataBytes);

// Makes `name` in the scratch folder with `ffmpeg -y <arguments> <path>` unless already
// made, and returns its path. Fails the current test when ffmpeg fails.
std::string clip(const std::string& name, const std::vector<std::string>& arguments);

// Two seconds of 160 x 120 H.264 at 30 frames per second with its index first
// (fast start), so that a cut keeps the index.
std::string indexFirstClip();

// A copy of `source` cut just after the "mdat" box header: an index listing 60
// pictures and none of their data.
std::string clipWithoutMediaData(const std::string& source, const std::string& name);

}  // namespace platform_ffmpeg_test

#include "tests/platform/ffmpeg/media_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/process.h"

namespace platform_ffmpeg_test {

namespace {

struct Scratch {
    Scratch() {
        char pattern[] = "/tmp/platform-ffmpeg-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path = pattern;
        }
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

void appendLittleEndian(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

}  // namespace

std::string scratchFolder() {
    static Scratch scratch;
    return scratch.path;
}

std::string writeFile(const std::string& name, const std::string& bytes) {
    const std::string path = scratchFolder() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string wavBytes(int channels, int bitsPerSample, int sampleRate, std::size_t dataBytes) {
    const int blockAlign = channels * bitsPerSample / 8;
    std::string data;
    data.reserve(dataBytes);
    for (std::size_t i = 0; i < dataBytes; ++i) {
        data += static_cast<char>((i * 37) & 0xFF);  // a busy signal, not silence
    }
    const std::size_t padded = dataBytes + (dataBytes % 2);
    std::string out = "RIFF";
    appendLittleEndian(out, static_cast<std::uint32_t>(36 + padded), 4);
    out += "WAVEfmt ";
    appendLittleEndian(out, 16, 4);
    appendLittleEndian(out, 1, 2);  // PCM
    appendLittleEndian(out, static_cast<std::uint32_t>(channels), 2);
    appendLittleEndian(out, static_cast<std::uint32_t>(sampleRate), 4);
    appendLittleEndian(out, static_cast<std::uint32_t>(sampleRate * blockAlign), 4);
    appendLittleEndian(out, static_cast<std::uint32_t>(blockAlign), 2);
    appendLittleEndian(out, static_cast<std::uint32_t>(bitsPerSample), 2);
    out += "data";
    appendLittleEndian(out, static_cast<std::uint32_t>(dataBytes), 4);
    out += data;
    if (dataBytes % 2 != 0) {
        out += '\0';
    }
    return out;
}

std::string clip(const std::string& name, const std::vector<std::string>& arguments) {
    const std::string path = scratchFolder() + "/" + name;
    if (access(path.c_str(), F_OK) == 0) {
        return path;
    }
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(path);
    const test_support::RunResult made = test_support::run(argv);
    EXPECT_EQ(made.status, 0) << made.err;
    return path;
}

std::string indexFirstClip() {
    return clip("index-first.mp4",
                {"-f", "lavfi", "-i", "testsrc=s=160x120:r=30:d=2", "-c:v", "libx264", "-preset",
                 "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
}

std::string clipWithoutMediaData(const std::string& source, const std::string& name) {
    const std::string bytes = readFile(source);
    const std::size_t mediaData = bytes.find("mdat");
    EXPECT_NE(mediaData, std::string::npos);
    return writeFile(name, bytes.substr(0, mediaData + 4));
}

}  // namespace platform_ffmpeg_test

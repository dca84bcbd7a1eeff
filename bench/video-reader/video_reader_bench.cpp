// Decodes a 10 s 1080p30 H.264 clip through the video reader in both pixel formats, and
// with `ffmpeg -i clip -f null -` in the same run, and prints the times and their ratio.
// Usage: video_reader_bench [clip]   (without a clip, one is made with ffmpeg)
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/video/video_asset.h"

extern char** environ;

namespace {

using platform::video::PixelFormat;

// Runs a program found on PATH; its exit status, or -1.
int runProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Decode {
    double seconds = 0;
    int frames = 0;
    bool ok = false;
};

Decode decodeWithReader(const std::string& path, PixelFormat format) {
    const auto start = std::chrono::steady_clock::now();
    auto asset = platform::video::openVideoAsset(path);
    auto started = asset->startReading(format);
    Decode decode;
    if (!started) {
        std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(),
                     started.failure().description.c_str());
        return decode;
    }
    const auto reader = std::move(*started);
    unsigned sink = 0;
    while (auto frame = reader->next()) {
        sink += frame->planes[0][0];  // the frame is really there
        ++decode.frames;
    }
    decode.seconds = secondsSince(start);
    decode.ok = !reader->failure() && sink != 1;  // sink keeps the reads
    return decode;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string clip;
    fs::path folder;
    if (argc > 1) {
        clip = argv[1];
    } else {
        std::string pattern = (fs::temp_directory_path() / "video-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        folder = pattern;
        clip = (folder / "clip.mp4").string();
        std::printf("making a 10 s 1080p30 H.264 clip...\n");
        if (runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=s=1920x1080:r=30:d=10", "-c:v", "libx264", "-preset", "veryfast",
                        "-pix_fmt", "yuv420p", clip}) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the clip\n");
            return 1;
        }
    }

    const auto peerStart = std::chrono::steady_clock::now();
    const int peerStatus =
        runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", clip, "-f", "null", "-"});
    const double peerSeconds = secondsSince(peerStart);
    const Decode luma = decodeWithReader(clip, PixelFormat::yuv420FullRange);
    const Decode bgra = decodeWithReader(clip, PixelFormat::bgra);

    std::printf("ffmpeg -f null -        : %.3f s%s\n", peerSeconds,
                peerStatus == 0 ? "" : " (failed)");
    for (const auto& [name, decode] : {std::pair{"yuv420FullRange", luma}, {"bgra", bgra}}) {
        std::printf("reader %-16s: %.3f s, %d frames (%.0f frames/s), %.2f x ffmpeg's time%s\n",
                    name, decode.seconds, decode.frames, decode.frames / decode.seconds,
                    decode.seconds / peerSeconds, decode.ok ? "" : " (failed)");
    }
    if (!folder.empty()) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    return luma.ok && bgra.ok && peerStatus == 0 ? 0 : 1;
}

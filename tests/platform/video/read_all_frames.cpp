// Reads every frame of a video through the reader, for tests that watch the process
// from outside (its peak memory). Prints "frames N" and, when reading failed,
// "failed <description>"; exits 0 when every frame was read, else 1.
// Usage: read_all_frames <path> <bgra|yuv420FullRange|yuv420AnyRange>
#include <cstdio>
#include <string>

#include "platform/video/video_asset.h"

int main(int argc, char** argv) {
    using platform::video::PixelFormat;
    if (argc != 3) {
        std::fprintf(stderr, "usage: read_all_frames <path> <format>\n");
        return 2;
    }
    const std::string name = argv[2];
    const PixelFormat format = name == "bgra"             ? PixelFormat::bgra
                               : name == "yuv420AnyRange" ? PixelFormat::yuv420AnyRange
                                                          : PixelFormat::yuv420FullRange;
    auto asset = platform::video::openVideoAsset(argv[1]);
    auto started = asset->startReading(format);
    if (!started) {
        std::printf("failed %s\n", started.failure().description.c_str());
        return 1;
    }
    const auto reader = std::move(*started);
    long frames = 0;
    while (reader->next()) {
        ++frames;
    }
    std::printf("frames %ld\n", frames);
    if (const auto failure = reader->failure()) {
        std::printf("failed %s\n", failure->description.c_str());
        return 1;
    }
    return 0;
}

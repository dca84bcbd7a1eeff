// Decoding a photo into 8-bit grey pixels with the ffmpeg command line, for detector tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/faces/face_detector.h"

namespace platform_faces_test {

struct GrayPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    platform::faces::GrayImage view() const { return {pixels.data(), width, height, width}; }
};

// The photo at `path` as a binary PGM read from ffmpeg; nullopt when decoding failed.
inline std::optional<GrayPicture> decodeGray(const std::string& path) {
    const std::string command = "ffmpeg -v error -nostdin -i '" + path +
                                "' -frames:v 1 -f image2pipe -vcodec pgm -pix_fmt gray -";
    struct Closer {
        void operator()(FILE* f) const { pclose(f); }
    };
    std::unique_ptr<FILE, Closer> pipe(popen(command.c_str(), "r"));
    if (!pipe) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        bytes.append(buffer, n);
    }
    std::istringstream header(bytes);
    std::string magic;
    int maxValue = 0;
    GrayPicture picture;
    header >> magic >> picture.width >> picture.height >> maxValue;
    if (magic != "P5" || maxValue != 255 || picture.width <= 0 || picture.height <= 0) {
        return std::nullopt;
    }
    const std::size_t start = static_cast<std::size_t>(header.tellg()) + 1;
    const std::size_t size = static_cast<std::size_t>(picture.width) * picture.height;
    if (bytes.size() < start + size) {
        return std::nullopt;
    }
    picture.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                          bytes.begin() + static_cast<std::ptrdiff_t>(start + size));
    return picture;
}

}  // namespace platform_faces_test

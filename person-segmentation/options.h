// The command line: the video path first, then options in any order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/segmentation/person_segmenter.h"

namespace person_segmentation {

inline constexpr const char* kUsage =
    "Usage: tessaloop-person-segmentation <video> [--quality balanced|accurate] [--max-side N] "
    "[--max-fps N]";

struct Options {
    std::string videoPath;
    platform::segmentation::Quality quality = platform::segmentation::Quality::balanced;
    std::int64_t maxSide = 512;
    double maxFps = 30;
};

// The element after the first one exactly equal to `name`, searching every argument
// (the video path included); nullopt when `name` is absent or the last argument.
std::optional<std::string> option(const std::vector<std::string>& arguments,
                                  const std::string& name);

// A signed decimal integer: an optional sign and digits only, within 64 bits.
std::optional<std::int64_t> parseDecimalInteger(const std::string& text);

// The options from `arguments` (without the program path); nullopt when the video
// path is missing or begins with "--" (the usage case).
std::optional<Options> readOptions(const std::vector<std::string>& arguments);

}  // namespace person_segmentation

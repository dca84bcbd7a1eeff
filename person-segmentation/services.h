// What a run needs from outside (main gives the real services, tests give fakes) and
// how a failed run ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/tool_failure.h"
#include "platform/segmentation/person_segmenter.h"
#include "platform/video/video_asset.h"

namespace person_segmentation {

// Exit statuses.
inline constexpr int kStatusUsage = 2;
inline constexpr int kStatusUnreadable = 3;
inline constexpr int kStatusSegmentation = 4;

struct Services {
    std::function<std::unique_ptr<platform::video::VideoAsset>(const std::string& path)> openAsset;
    std::function<platform::Result<std::unique_ptr<platform::segmentation::PersonSegmenter>>(
        platform::segmentation::Quality)>
        makeSegmenter;
    std::function<void(std::string_view bytes)> writeOut;  // one write to standard output
    std::function<void(std::string_view line)>
        writeErrLine;  // one line (without its line feed) to standard error
    // The processors the run may use (for Schedule::byMachine; none given: one).
    std::function<int()> usableProcessors;
};

}  // namespace person_segmentation

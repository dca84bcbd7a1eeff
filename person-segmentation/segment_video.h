// The person-segmentation run: decode the first video track, take frames at no more
// than the chosen rate, segment each taken frame and stream the masks to standard
// output (a JSON header line, then one fixed-size record per taken frame), with
// progress lines on standard error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/segmentation/person_segmenter.h"
#include "platform/video/video_asset.h"

namespace personsegmentation {

// Exit statuses.
inline constexpr int kStatusUsage = 2;
inline constexpr int kStatusUnreadable = 3;
inline constexpr int kStatusSegmentation = 4;

// The services a run uses; main gives the real ones, tests give fakes.
struct Services {
    std::function<std::unique_ptr<platform::video::VideoAsset>(const std::string& path)> openAsset;
    std::function<std::unique_ptr<platform::segmentation::PersonSegmenter>(
        platform::segmentation::Quality, std::string& error)>
        makeSegmenter;
    std::function<void(std::string_view bytes)> writeOut;  // one write to standard output
    std::function<void(std::string_view line)>
        writeErrLine;  // one line (without its line feed) to standard error
};

// A run that ends in failure: the message for standard error and the exit status.
struct Failure {
    std::string message;
    int code = 0;
};

// Runs the tool on `arguments` (without the program path). On success the final
// progress line has been written and nullopt comes back (exit status 0).
std::optional<Failure> segmentVideo(const std::vector<std::string>& arguments, Services& services);

}  // namespace personsegmentation

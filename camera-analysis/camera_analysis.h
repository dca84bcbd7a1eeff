// The camera-analysis run: reads the video's first track, detects the face on the face-box
// and expression schedules, and writes one JSON document of face boxes and samples.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "camera-analysis/sample_columns.h"
#include "camera-analysis/tool_output.h"
#include "platform/faces/face_detector.h"
#include "platform/video/video_asset.h"

namespace camera_analysis {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitBadVideo = 3;
inline constexpr int kExitSerialize = 4;
inline constexpr int kExitUnreadable = 5;

struct Services {
    std::function<std::unique_ptr<platform::video::VideoAsset>(const std::string& path)> openAsset;
    // Loads the face models; a failure when they are unavailable.
    std::function<platform::Result<std::unique_ptr<platform::faces::FaceDetector>>()> openDetector;
    // Read, find and describe on three threads at once (the tool), or all on the calling
    // thread; the output is the same.
    bool overlapStages = true;
    // Leave undecoded the pictures no schedule can need (the output is the same).
    bool skipUndueFrames = true;
};

// Runs the whole analysis for the command line `arguments` (program path first) and
// returns the exit status; every byte of output has been written by then.
int runCameraAnalysis(const std::vector<std::string>& arguments, const Services& services,
                      ToolOutput& output);

}  // namespace camera_analysis

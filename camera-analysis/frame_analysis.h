// The frame loop of the analysis: every frame of the track is read and reported as
// progress, and the frames due on the face-box and expression schedules are analysed.
// The work can run as three overlapping stages on their own threads (reading, finding
// the faces, describing them) or on the calling thread alone; both give the same
// entries in the same order, because each detection depends on its frame alone.
#pragma once

#include <cstddef>
#include <optional>

#include "camera-analysis/face_measure.h"
#include "camera-analysis/tool_output.h"
#include "common/json.h"
#include "common/orientation.h"
#include "platform/faces/face_detector.h"
#include "platform/video/video_asset.h"

namespace camera_analysis {

struct AnalysisSettings {
    bool wantsExpressions = true;
    double durationSeconds = 0;
    double faceIntervalSec = 0;
    double expressionIntervalSec = 0;
    common::Orientation orientation = common::Orientation::up;
    Size orientedSize;
    // The stored frame size, to bound the frames held between the stages.
    int naturalWidth = 0;
    int naturalHeight = 0;
    bool overlapStages = true;
};

// The progress lines written so far, counted across readings of the same track: a
// reading that follows one given up writes only the lines past those already written.
struct ProgressCount {
    std::size_t linesWritten = 0;
};

// Lets a reader skip the pictures that cannot be due on either schedule, as long as
// every detection succeeds; analyseFrames checks each skipped frame against the real
// schedules.
platform::video::SkipQuery undueFrames(const AnalysisSettings& settings);

struct AnalysisEntries {
    common::json::Array faces;
    common::json::Array samples;
};

// Reads `reader` to its end (or its failure), writing progress lines to `output`.
// nullopt when a frame the reader skipped turned out to be due, or the reader gave up
// skipping: the track must then be read again without skipping. Exceptions from the
// stages reach the caller after every thread has ended.
std::optional<AnalysisEntries> analyseFrames(platform::video::FrameReader& reader,
                                             const platform::faces::FaceDetector& detector,
                                             const AnalysisSettings& settings, ToolOutput& output,
                                             ProgressCount& progress);

}  // namespace camera_analysis

// The frame loop of the analysis: every frame of the track is read and reported as
// progress, and the frames due on the face-box and expression schedules are analysed.
// The work can run as three overlapping stages on their own threads (reading, finding
// the faces, describing them) or on the calling thread alone; both give the same
// entries in the same order, because each detection depends on its frame alone.
#pragma once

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

struct AnalysisEntries {
    common::json::Array faces;
    common::json::Array samples;
};

// Reads `reader` to its end (or its failure), writing progress lines to `output`.
// Exceptions from the stages reach the caller after every thread has ended.
AnalysisEntries analyseFrames(platform::video::FrameReader& reader,
                              const platform::faces::FaceDetector& detector,
                              const AnalysisSettings& settings, ToolOutput& output);

}  // namespace camera_analysis

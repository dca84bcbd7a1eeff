// The pieces of the analysis run that do not touch the platform: the orientation rule,
// the upright frame size, the two schedule intervals, the face choice and the progress line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "camera-analysis/face_measure.h"
#include "common/orientation.h"
#include "platform/faces/face_observation.h"
#include "platform/video/video_asset.h"

namespace camera_analysis {

// How frames of a track with this display transform must be turned to stand upright.
common::Orientation orientation(const platform::video::Transform& transform);

// The upright frame size: width and height exchanged for a quarter turn, never negative.
Size orientedSize(double naturalWidth, double naturalHeight, common::Orientation orientation);

// Spacing of the face-box schedule and of the expression schedule for a video this long.
double faceIntervalSec(double durationSeconds);
double expressionIntervalSec(double durationSeconds);

// The next due time after `tq`: `next` advanced by whole intervals, at least once.
double advancedDueTime(double next, double interval, double tq);

// The face to record: the largest (by normalised area) of those with confidence at
// least 0.5; the earliest wins among equal areas. Null when none qualifies.
const platform::faces::FaceObservation* chosenFace(
    const std::vector<platform::faces::FaceObservation>& faces);

// Progress fraction of a frame at `t` seconds: t ÷ duration held within 0 and 1.
double progressFraction(double t, double durationSeconds);

// "progress " and the number in its shortest round-trip form with at least one digit
// after the point.
std::string progressLine(double fraction);

}  // namespace camera_analysis

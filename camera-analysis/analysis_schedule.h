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

// Seconds by which a frame may come before a due time and still be due.
inline constexpr double kDueTolerance = 0.000001;

// The next due time after `tq`: `next` advanced by whole intervals, at least once.
double advancedDueTime(double next, double interval, double tq);

// Whether the frame at `t`, whose predecessor is at `previous` (minus infinity when
// unknown), could be due on a schedule of `interval` when every detection succeeds. The
// due times then stay on the multiples of the interval, and a frame is due when one of
// them falls after its predecessor and no later than itself. Errs towards true: the
// window is widened for the rounding of the schedule's running sums.
bool mayFallDue(double t, double previous, double interval);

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

// What the 68 landmark points mean: the regions of the 68-point scheme, the six points
// the head-pose fit uses, and the face box that follows from the points.
#pragma once

#include "engines/faces/predictor/head_pose.h"
#include "engines/faces/predictor/shape_predictor.h"
#include "platform/faces/face_observation.h"

namespace engines::faces {

using platform::faces::Landmarks;
using platform::faces::NormalizedRect;

// The landmark regions of a 68-point `shape` in a `width` × `height` upright picture,
// normalised with the origin at the bottom left. Confidence is left at 0.
Landmarks landmarkRegions(const Shape& shape, double width, double height);

// Nose tip, chin, outer eye corners and mouth corners, in top-left pixels of the picture.
PoseLandmarks poseLandmarks(const Shape& shape);

// The centroid of the brows, nose and eyes of a 68-point shape (points 17 to 47, which
// keep their places when the mouth opens) and their spread: the root mean square
// distance from that centroid.
struct RigidSpread {
    ShapePoint centroid;
    double spread = 0;
};
RigidSpread rigidSpread(const Shape& shape);

// The face box of a 68-point shape: a box of the detector's proportions, centred at a
// fixed offset from the rigid points' centroid and sized by their spread, both measured
// in that spread. The mapping was
// fitted once to the detector's own windows on the shared photos, so the box is where
// the detector's window would be on average, but it moves and grows continuously with
// the face instead of in steps of the detector's image pyramid.
PixelBox faceBoxOfShape(const Shape& shape);

// `box` normalised to a `width` × `height` picture, origin at the bottom left.
NormalizedRect normalizedBox(const PixelBox& box, double width, double height);

}  // namespace engines::faces

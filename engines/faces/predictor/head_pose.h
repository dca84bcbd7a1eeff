// Head yaw and pitch from six facial landmarks, by fitting a generic 3-D face to them.
#pragma once

#include <array>
#include <optional>

namespace engines::faces {

// A landmark position in pixels of the upright picture, origin top-left, y down.
struct PixelPoint {
    double x = 0;
    double y = 0;
};

// Landmarks in this order: nose tip, chin, outer corner of the eye on the picture's left,
// outer corner of the eye on the picture's right, mouth corner on the left, on the right.
using PoseLandmarks = std::array<PixelPoint, 6>;

struct HeadPose {
    double yaw = 0;    // radians; positive when the face turns toward the picture's right
    double pitch = 0;  // radians; positive when the face tilts up
};

// The pose of a face in a picture of width × height pixels, seen by a camera whose focal
// length is the picture's larger side; nullopt when the fit fails.
std::optional<HeadPose> estimateHeadPose(const PoseLandmarks& landmarks, double width,
                                         double height);

}  // namespace engines::faces

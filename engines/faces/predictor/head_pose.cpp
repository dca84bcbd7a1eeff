#include "engines/faces/predictor/head_pose.h"

#include <cmath>
#include <exception>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

namespace engines::faces {

namespace {

// A generic face in millimetres-like units: x to the picture's right, y up, z toward the
// camera, nose tip at the origin.
const std::vector<cv::Point3d>& genericFace() {
    static const std::vector<cv::Point3d> points = {
        {0.0, 0.0, 0.0},           // nose tip
        {0.0, -330.0, -65.0},      // chin
        {-225.0, 170.0, -135.0},   // eye corner, picture's left
        {225.0, 170.0, -135.0},    // eye corner, picture's right
        {-150.0, -150.0, -125.0},  // mouth corner, left
        {150.0, -150.0, -125.0},   // mouth corner, right
    };
    return points;
}

}  // namespace

std::optional<HeadPose> estimateHeadPose(const PoseLandmarks& landmarks, double width,
                                         double height) {
    if (!(width > 0) || !(height > 0)) {
        return std::nullopt;
    }
    std::vector<cv::Point2d> image;
    image.reserve(landmarks.size());
    for (const PixelPoint& p : landmarks) {
        image.emplace_back(p.x, p.y);
    }
    const double focal = std::max(width, height);
    const cv::Matx33d camera(focal, 0, width / 2, 0, focal, height / 2, 0, 0, 1);
    cv::Mat rvec;
    cv::Mat tvec;
    try {
        if (!cv::solvePnP(genericFace(), image, camera, cv::noArray(), rvec, tvec, false,
                          cv::SOLVEPNP_ITERATIVE)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    cv::Matx33d rotation;
    cv::Rodrigues(rvec, rotation);
    // The model's forward direction (toward the camera when frontal) in camera axes:
    // x right, y down, z away from the camera.
    const double fx = rotation(0, 2);
    const double fy = rotation(1, 2);
    const double fz = rotation(2, 2);
    if (!(fz < 0) || !(tvec.at<double>(2) > 0)) {
        return std::nullopt;  // a fit facing away from the camera or behind it
    }
    HeadPose pose;
    pose.yaw = std::atan2(fx, -fz);
    pose.pitch = std::atan2(-fy, std::hypot(fx, fz));
    if (!std::isfinite(pose.yaw) || !std::isfinite(pose.pitch)) {
        return std::nullopt;
    }
    return pose;
}

}  // namespace engines::faces

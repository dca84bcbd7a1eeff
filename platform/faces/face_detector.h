// Face detection on one video frame. The Linux implementation runs dlib's HOG face
// detector and its 68-point shape predictor; tests use FakeFaceDetector.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/orientation.h"
#include "platform/faces/face_observation.h"

namespace platform::faces {

// An 8-bit grey picture as stored in the video (before turning it upright). The pixels
// belong to the caller and are only read during one perform() call.
struct GrayImage {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes per row
    // True when the samples are in video range (16..235): the detector then works on
    // them expanded to full range, expanding only the pixels it reads.
    bool videoRange = false;
};

enum class Request {
    faceRectangles,  // face rectangles and confidences only
    faceLandmarks,   // rectangles plus landmarks, landmark confidence, yaw and pitch
};

class FaceDetector {
  public:
    virtual ~FaceDetector() = default;
    // Runs `request` on `image` turned upright by `orientation`; every result refers to
    // the upright picture. Returns false and sets `error` when the detection failed.
    virtual bool perform(Request request, const GrayImage& image, common::Orientation orientation,
                         std::vector<FaceObservation>& results, std::string& error) = 0;
};

// The landmark model the tool reads: the file named by TESSALOOP_LANDMARK_MODEL, else one
// shipped with the tools in share/tessaloop/models beside their bin/ folder, else the one
// Debian's libdlib-data installs in /usr/share/dlib.
inline constexpr const char* kLandmarkModelVariable = "TESSALOOP_LANDMARK_MODEL";
std::string defaultLandmarkModelPath();

// Speed choices of the detector; the defaults are the tool's. Benchmarks vary them.
struct DetectorTuning {
    // Detection runs on a copy reduced by a whole factor so that its shorter side is
    // about this many pixels (never enlarged). 0 detects at full size.
    int detectionShortSide = 480;
    // Coarser image pyramid (steps of 3/4 instead of 5/6): fewer levels to scan.
    bool coarsePyramid = true;
    // How many of the detector's five HOG filters to run (front, left and right
    // profiles, then the two rolled front views).
    int filterCount = 5;
    // Search a region around the previous face first; scan the whole frame only when
    // nothing is found there, and on every fullScanEvery-th detection anyway.
    bool searchNearPrevious = true;
    int fullScanEvery = 30;
    // Filters run in the search near the previous face.
    int trackingFilterCount = 3;
    // Extra predictor runs from shifted boxes that measure the landmark confidence
    // (0: the confidence is not measured and reads 0).
    int stabilityProbes = 2;
};

// Loads the landmark model from `modelPath` and builds the detector. On failure returns
// null and sets `error` to the reason.
std::unique_ptr<FaceDetector> openFaceDetector(const std::string& modelPath, std::string& error,
                                               const DetectorTuning& tuning = {});

}  // namespace platform::faces

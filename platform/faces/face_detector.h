// Face detection on one video frame. The Linux implementation runs dlib's HOG face
// detector and a 68-point shape predictor; tests use FakeFaceDetector.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/orientation.h"
#include "platform/faces/face_observation.h"
#include "platform/failure.h"

namespace platform::faces {

// An 8-bit grey picture as stored in the video (before turning it upright). The pixels
// belong to the caller and are only read during one call.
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

// A detection runs in two steps, so that a caller may overlap the first step of one
// picture with the second step of the one before. Every result is a function of the
// picture, its orientation and the request alone: nothing carries over between calls,
// and the two steps may run at the same time on different threads for different
// pictures.
class FaceDetector {
  public:
    virtual ~FaceDetector() = default;

    // Step one: the faces in `image` turned upright by `orientation`, as rectangles
    // with confidences; a failure when the detection failed.
    virtual Result<std::vector<FaceObservation>> findFaces(
        Request request, const GrayImage& image, common::Orientation orientation) const = 0;

    // Step two, on the same picture and the faces step one gave for it: settles each
    // face's box and, for Request::faceLandmarks, adds the landmarks, their confidence,
    // yaw and pitch. Never fails; a face whose landmarks cannot be placed keeps what
    // step one gave.
    virtual void describeFaces(Request request, const GrayImage& image,
                               common::Orientation orientation,
                               std::vector<FaceObservation>& faces) const = 0;

    // Both steps, one after the other.
    Result<std::vector<FaceObservation>> perform(Request request, const GrayImage& image,
                                                 common::Orientation orientation) const {
        Result<std::vector<FaceObservation>> faces = findFaces(request, image, orientation);
        if (faces) {
            describeFaces(request, image, orientation, *faces);
        }
        return faces;
    }
};

// The landmark model the tool reads: the file named by TESSALOOP_LANDMARK_MODEL, else one
// shipped with the tools in share/tessaloop/models beside their bin/ folder, else the one
// Debian's libdlib-data installs in /usr/share/dlib.
inline constexpr const char* kLandmarkModelVariable = "TESSALOOP_LANDMARK_MODEL";
std::string defaultLandmarkModelPath();

// The folder of the user's cache that keeps the packed copy of the face models
// (platform/data_files: TESSALOOP_CACHE_DIR, else $XDG_CACHE_HOME/tessaloop, else
// $HOME/.cache/tessaloop); empty when there is none or the variable says "off".
std::string defaultModelCacheFolder();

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
    // The pyramid is scanned from its coarsest level (the largest faces) down, and the
    // scan stops this many levels below the first level that found a face: smaller
    // faces would never be the largest. Negative: every level is scanned.
    int levelsPastLargestFace = 1;
    // Extra predictor runs from shifted boxes that measure the landmark confidence
    // (0: the confidence is not measured and reads 0).
    int stabilityProbes = 2;
};

// Where the models come from and where their packed copy is kept.
struct FaceModelFiles {
    std::string landmarkModel = defaultLandmarkModelPath();
    // Empty: no packed copy is kept, the models are read from their sources every time.
    std::string cacheFolder = defaultModelCacheFolder();
};

// Loads the models and builds the detector. On failure, the reason: one line that starts
// with the landmark model's path.
Result<std::unique_ptr<FaceDetector>> openFaceDetector(const FaceModelFiles& files,
                                                       const DetectorTuning& tuning = {});

}  // namespace platform::faces

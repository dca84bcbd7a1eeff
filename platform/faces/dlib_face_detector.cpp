// The face detector on dlib's models: the HOG search finds face windows in a reduced
// copy of the upright frame, and the 68-point predictor settles each face's box and
// places its landmarks.
#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

#include "engines/faces/model/face_models.h"
#include "engines/faces/predictor/head_pose.h"
#include "engines/faces/predictor/landmark_regions.h"
#include "engines/faces/predictor/shape_predictor.h"
#include "engines/faces/search/hog_face_search.h"
#include "engines/faces/search/upright_image.h"
#include "platform/faces/face_detector.h"

namespace platform::faces {

using namespace engines::faces;

namespace {

constexpr double kScoreScale = 0.5;            // score → confidence: 1 / (1 + e^(−score / 0.5))
constexpr std::size_t kFirstPassCascades = 5;  // of the predictor's, for the first box

float confidenceOfScore(double score) {
    return static_cast<float>(1.0 / (1.0 + std::exp(-score / kScoreScale)));
}

struct UprightSize {
    int width;
    int height;
};

UprightSize uprightSize(const GrayImage& stored, common::Orientation orientation) {
    const bool swaps = common::swapsAxes(orientation);
    return {swaps ? stored.height : stored.width, swaps ? stored.width : stored.height};
}

class DlibFaceDetector final : public FaceDetector {
  public:
    DlibFaceDetector(std::unique_ptr<FaceModels> models, const DetectorTuning& tuning)
        : models_(std::move(models)),
          search_(models_->view().detector,
                  HogSearchSettings{tuning.filterCount, tuning.coarsePyramid,
                                    tuning.levelsPastLargestFace}),
          tuning_(tuning) {}

    Result<std::vector<FaceObservation>> findFaces(Request, const GrayImage& stored,
                                                   common::Orientation orientation) const override {
        if (stored.pixels == nullptr || stored.width <= 0 || stored.height <= 0) {
            return Failure{"The picture is empty."};
        }
        try {
            std::vector<FaceObservation> faces;
            const UprightSize size = uprightSize(stored, orientation);
            const int factor = reductionFactor(std::min(size.width, size.height));
            const OwnedGrayImage small = uprightReducedImage(stored, orientation, factor);
            const double w = size.width;
            const double h = size.height;
            for (const ScoredWindow& found : search_.find(small.view)) {
                // In upright full-size pixels: each reduced pixel covers factor × factor.
                const PixelBox box{static_cast<double>(found.left * factor),
                                   static_cast<double>(found.top * factor),
                                   static_cast<double>((found.right + 1) * factor - 1),
                                   static_cast<double>((found.bottom + 1) * factor - 1)};
                FaceObservation face;
                face.confidence = confidenceOfScore(found.score);
                face.boundingBox = normalizedBox(box, w, h);
                faces.push_back(std::move(face));
            }
            return faces;
        } catch (const std::exception& e) {
            return Failure{e.what()};
        }
    }

    void describeFaces(Request request, const GrayImage& stored, common::Orientation orientation,
                       std::vector<FaceObservation>& faces) const override {
        if (faces.empty() || stored.pixels == nullptr) {
            return;
        }
        try {
            // The predictor needs the full-size upright picture; an upright video is read
            // in place. It expands a video-range picture as it reads.
            const OwnedGrayImage upright = uprightImage(stored, orientation);
            for (FaceObservation& face : faces) {
                describe(request, upright.view, face);
            }
        } catch (const std::exception&) {
            // Out of memory: the faces keep the windows step one found.
        }
    }

  private:
    int reductionFactor(int shortSide) const {
        if (tuning_.detectionShortSide <= 0 || shortSide <= tuning_.detectionShortSide) {
            return 1;
        }
        return std::max(1, static_cast<int>(std::lround(static_cast<double>(shortSide) /
                                                        tuning_.detectionShortSide)));
    }

    // The detector's window is only a first guess at the face's box: it comes in steps
    // of the image pyramid. The predictor's first cascades, run from it, place the
    // points roughly; the box that follows from them starts the full predictor, whose
    // points give the face's box. Both boxes follow the face continuously, so a still
    // face keeps its box whichever window found it.
    void describe(Request request, const GrayImage& upright, FaceObservation& face) const {
        const double w = upright.width;
        const double h = upright.height;
        const NormalizedRect& r = face.boundingBox;
        const PixelBox window{std::round(r.x * w), std::round((1 - r.y - r.height) * h),
                              std::round((r.x + r.width) * w) - 1, std::round((1 - r.y) * h) - 1};
        const LandmarkModelView& model = models_->view().landmarks;
        const PixelBox start =
            faceBoxOfShape(predictShape(model, kFirstPassCascades, upright, window));
        if (request != Request::faceLandmarks) {
            const Shape shape = predictShape(model, model.levels.size(), upright, start);
            face.boundingBox = normalizedBox(faceBoxOfShape(shape), w, h);
            return;
        }
        // The confidence's probes start near `start` and share most leaves with the full
        // run's first cascades: one pass through the model serves them all.
        StableShape stable = predictShapeWithStability(model, model.levels.size(), upright, start,
                                                       tuning_.stabilityProbes);
        const Shape& shape = stable.shape;
        face.boundingBox = normalizedBox(faceBoxOfShape(shape), w, h);
        Landmarks marks = landmarkRegions(shape, w, h);
        marks.confidence = stable.stability;
        face.landmarks = std::move(marks);
        if (const auto pose = estimateHeadPose(poseLandmarks(shape), w, h)) {
            face.yaw = pose->yaw;
            face.pitch = pose->pitch;
        }
    }

    std::unique_ptr<FaceModels> models_;
    HogFaceSearch search_;
    DetectorTuning tuning_;
};

}  // namespace

Result<std::unique_ptr<FaceDetector>> openFaceDetector(const FaceModelFiles& files,
                                                       const DetectorTuning& tuning) {
    try {
        Result<std::unique_ptr<FaceModels>> models = loadFaceModels(files);
        if (!models) {
            return models.failure();
        }
        return std::make_unique<DlibFaceDetector>(std::move(*models), tuning);
    } catch (const std::exception& e) {
        return Failure{files.landmarkModel + ": " + e.what()};
    }
}

}  // namespace platform::faces

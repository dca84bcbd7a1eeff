// The face detector on dlib: the HOG frontal face detector for rectangles and the 68-point
// shape predictor for landmarks. dlib is included here and nowhere else, because every
// file that includes it takes long to compile.
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "platform/faces/face_detector.h"
#include "platform/faces/head_pose.h"
#include "platform/faces/upright_image.h"

namespace platform::faces {

// A read-only view of grey pixels that dlib's image functions accept without a copy. dlib
// finds the accessors below by argument-dependent lookup.
struct DlibGrayView {
    GrayImage image;
};

inline long num_rows(const DlibGrayView& v) {
    return v.image.height;
}
inline long num_columns(const DlibGrayView& v) {
    return v.image.width;
}
inline const void* image_data(const DlibGrayView& v) {
    return v.image.pixels;
}
inline void* image_data(DlibGrayView& v) {
    return const_cast<std::uint8_t*>(v.image.pixels);
}
inline long width_step(const DlibGrayView& v) {
    return v.image.stride;
}

}  // namespace platform::faces

namespace dlib {

template <>
struct image_traits<platform::faces::DlibGrayView> {
    typedef unsigned char pixel_type;
};

}  // namespace dlib

namespace platform::faces {

namespace {

using FinePyramidDetector = dlib::object_detector<dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>>;
using CoarsePyramidDetector = dlib::object_detector<dlib::scan_fhog_pyramid<dlib::pyramid_down<4>>>;

constexpr double kScoreScale = 0.5;       // score → confidence: 1 / (1 + e^(−score / 0.5))
constexpr double kShiftFraction = 0.04;   // of the box size, for the landmark-stability probe
constexpr double kStabilityScale = 0.02;  // of the eye-to-mouth scale: spread giving 1/e

float confidenceOfScore(double score) {
    return static_cast<float>(1.0 / (1.0 + std::exp(-score / kScoreScale)));
}

// The stock detector with its filters limited to the first `filterCount`, re-read with
// the scanner's pyramid type of `Detector` (the trained filters do not depend on it).
template <typename Detector>
Detector makeDetector(int filterCount) {
    std::stringstream stream;
    dlib::serialize(dlib::get_frontal_face_detector(), stream);
    Detector all;
    dlib::deserialize(all, stream);
    const unsigned long count = std::clamp<unsigned long>(
        static_cast<unsigned long>(std::max(filterCount, 1)), 1, all.num_detectors());
    std::vector<typename Detector::feature_vector_type> weights;
    for (unsigned long i = 0; i < count; ++i) {
        weights.push_back(all.get_w(i));
    }
    return Detector(all.get_scanner(), all.get_overlap_tester(), weights);
}

DlibGrayView subView(const GrayImage& image, const dlib::rectangle& area) {
    GrayImage sub = image;
    sub.pixels = image.pixels + area.top() * image.stride + area.left();
    sub.width = static_cast<int>(area.width());
    sub.height = static_cast<int>(area.height());
    return DlibGrayView{sub};
}

double meanDistance(const dlib::full_object_detection& a, const dlib::full_object_detection& b) {
    double sum = 0;
    for (unsigned long i = 0; i < a.num_parts(); ++i) {
        sum += dlib::length(a.part(i) - b.part(i));
    }
    return a.num_parts() > 0 ? sum / static_cast<double>(a.num_parts()) : 0;
}

class DlibFaceDetector final : public FaceDetector {
  public:
    DlibFaceDetector(dlib::shape_predictor predictor, const DetectorTuning& tuning)
        : predictor_(std::move(predictor)), tuning_(tuning) {
        if (tuning_.coarsePyramid) {
            coarse_ = makeDetector<CoarsePyramidDetector>(tuning_.filterCount);
        } else {
            fine_ = makeDetector<FinePyramidDetector>(tuning_.filterCount);
        }
    }

    bool perform(Request request, const GrayImage& image, common::Orientation orientation,
                 std::vector<FaceObservation>& results, std::string& error) override {
        results.clear();
        if (image.pixels == nullptr || image.width <= 0 || image.height <= 0) {
            error = "The picture is empty.";
            return false;
        }
        try {
            detect(request, image, orientation, results);
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }

  private:
    struct ScoredBox {
        dlib::rectangle box;  // in pixels of the upright full-size picture
        double score;
    };

    void detect(Request request, const GrayImage& stored, common::Orientation orientation,
                std::vector<FaceObservation>& results) {
        const bool swaps = common::swapsAxes(orientation);
        const int uprightW = swaps ? stored.height : stored.width;
        const int uprightH = swaps ? stored.width : stored.height;
        const int factor = reductionFactor(std::min(uprightW, uprightH));
        const OwnedGrayImage small = uprightReducedImage(stored, orientation, factor);
        const std::vector<ScoredBox> boxes = findFaces(small.view, factor);

        // Landmarks need the full-size upright picture; no copy for an upright video.
        std::optional<OwnedGrayImage> upright;
        if (request == Request::faceLandmarks && !boxes.empty()) {
            upright = uprightImage(stored, orientation);
        }
        const double w = uprightW;
        const double h = uprightH;
        for (const ScoredBox& found : boxes) {
            FaceObservation face;
            face.confidence = confidenceOfScore(found.score);
            const dlib::rectangle& r = found.box;
            face.boundingBox = NormalizedRect{
                static_cast<double>(r.left()) / w,
                (h - static_cast<double>(r.bottom() + 1)) / h,
                static_cast<double>(r.width()) / w,
                static_cast<double>(r.height()) / h,
            };
            if (upright) {
                addLandmarks(DlibGrayView{upright->view}, r, face);
            }
            results.push_back(std::move(face));
        }
    }

    int reductionFactor(int shortSide) const {
        if (tuning_.detectionShortSide <= 0 || shortSide <= tuning_.detectionShortSide) {
            return 1;
        }
        return std::max(1, static_cast<int>(std::lround(static_cast<double>(shortSide) /
                                                        tuning_.detectionShortSide)));
    }

    std::vector<dlib::rect_detection> runDetector(const DlibGrayView& view) {
        std::vector<dlib::rect_detection> found;
        if (coarse_) {
            (*coarse_)(view, found, 0.0);
        } else {
            (*fine_)(view, found, 0.0);
        }
        return found;
    }

    // Faces in the reduced picture `small`, returned in full-size pixels. Looks around the
    // previous face first; owned by the one thread that runs the analysis.
    std::vector<ScoredBox> findFaces(const GrayImage& small, int factor) {
        const dlib::rectangle whole(0, 0, small.width - 1, small.height - 1);
        std::vector<dlib::rect_detection> found;
        dlib::rectangle searched = whole;
        const bool fullScanTurn =
            tuning_.fullScanEvery > 0 && detections_ % tuning_.fullScanEvery == 0;
        ++detections_;
        if (tuning_.searchNearPrevious && previous_ && !fullScanTurn) {
            const long grow = std::max(previous_->width(), previous_->height()) * 3 / 4;
            searched = dlib::grow_rect(*previous_, grow).intersect(whole);
            if (searched.width() >= 80 && searched.height() >= 80) {
                found = runDetector(subView(small, searched));
            }
        }
        if (found.empty()) {
            searched = whole;
            found = runDetector(DlibGrayView{small});
        }
        std::vector<ScoredBox> boxes;
        previous_.reset();
        double best = -1;
        for (const dlib::rect_detection& d : found) {
            const dlib::rectangle inSmall = dlib::translate_rect(d.rect, searched.tl_corner());
            if (static_cast<double>(inSmall.area()) > best) {
                best = static_cast<double>(inSmall.area());
                previous_ = inSmall;
            }
            const dlib::rectangle full(inSmall.left() * factor, inSmall.top() * factor,
                                       (inSmall.right() + 1) * factor - 1,
                                       (inSmall.bottom() + 1) * factor - 1);
            boxes.push_back({full, d.detection_confidence});
        }
        return boxes;
    }

    void addLandmarks(const DlibGrayView& upright, const dlib::rectangle& box,
                      FaceObservation& face) {
        const dlib::full_object_detection shape = predictor_(upright, box);
        if (shape.num_parts() != 68) {
            return;
        }
        const double w = upright.image.width;
        const double h = upright.image.height;
        const auto region = [&](unsigned long first, unsigned long last) {
            LandmarkRegion out;
            for (unsigned long i = first; i <= last; ++i) {
                const dlib::point p = shape.part(i);
                // Pixel centres, bottom-left origin, normalised.
                out.normalizedPoints.push_back({(static_cast<double>(p.x()) + 0.5) / w,
                                                (h - (static_cast<double>(p.y()) + 0.5)) / h});
            }
            return out;
        };
        Landmarks marks;
        // 36–41 and 17–21 are the subject's right eye and brow.
        marks.rightEyebrow = region(17, 21);
        marks.leftEyebrow = region(22, 26);
        marks.nose = region(27, 35);
        marks.rightEye = region(36, 41);
        marks.leftEye = region(42, 47);
        marks.outerLips = region(48, 59);
        marks.innerLips = region(60, 67);
        marks.confidence = landmarkStability(upright, box, shape);
        face.landmarks = std::move(marks);

        const auto pixel = [&](unsigned long i) {
            return PixelPoint{static_cast<double>(shape.part(i).x()) + 0.5,
                              static_cast<double>(shape.part(i).y()) + 0.5};
        };
        const PoseLandmarks pose = {pixel(30), pixel(8),  pixel(36),
                                    pixel(45), pixel(48), pixel(54)};
        if (const auto estimate = estimateHeadPose(pose, w, h)) {
            face.yaw = estimate->yaw;
            face.pitch = estimate->pitch;
        }
    }

    // How little the landmarks move when the predictor starts from slightly shifted
    // boxes: 1 for points that do not move at all, falling toward 0 as they scatter.
    float landmarkStability(const DlibGrayView& upright, const dlib::rectangle& box,
                            const dlib::full_object_detection& shape) {
        const long dx =
            std::max(1L, std::lround(static_cast<double>(box.width()) * kShiftFraction));
        const long dy =
            std::max(1L, std::lround(static_cast<double>(box.height()) * kShiftFraction));
        const dlib::point shifts[] = {{-dx, -dy}, {dx, -dy}, {-dx, dy}, {dx, dy}};
        double spread = 0;
        for (const dlib::point& s : shifts) {
            spread += meanDistance(shape, predictor_(upright, dlib::translate_rect(box, s)));
        }
        spread /= std::size(shifts);
        const double scale = std::max(1.0, static_cast<double>(box.width()));
        return static_cast<float>(std::exp(-spread / (kStabilityScale * scale)));
    }

    dlib::shape_predictor predictor_;
    DetectorTuning tuning_;
    std::optional<CoarsePyramidDetector> coarse_;
    std::optional<FinePyramidDetector> fine_;
    std::optional<dlib::rectangle> previous_;  // last face in the reduced picture
    unsigned long detections_ = 0;
};

}  // namespace

std::string defaultLandmarkModelPath() {
    return "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
}

std::unique_ptr<FaceDetector> openFaceDetector(const std::string& modelPath, std::string& error,
                                               const DetectorTuning& tuning) {
    std::ifstream file(modelPath, std::ios::binary);
    if (!file) {
        error = modelPath + ": " + std::strerror(errno);
        return nullptr;
    }
    try {
        dlib::shape_predictor predictor;
        dlib::deserialize(predictor, file);
        if (predictor.num_parts() != 68) {
            error = modelPath + ": not a 68-point landmark model";
            return nullptr;
        }
        return std::make_unique<DlibFaceDetector>(std::move(predictor), tuning);
    } catch (const std::exception& e) {
        error = modelPath + ": " + e.what();
        return nullptr;
    }
}

}  // namespace platform::faces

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
#include "platform/video/range_expansion.h"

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

constexpr long kWindowSize = 80;           // the detector's window: the smallest face it finds
constexpr long kTrackedFaceSize = 100;     // face size in the copy searched around the last face
constexpr double kScoreScale = 0.5;        // score → confidence: 1 / (1 + e^(−score / 0.5))
constexpr std::size_t kProbeCascades = 5;  // of the predictor's 15, for the stability probe
constexpr double kShiftFraction = 0.04;    // of the box size, for the landmark-stability probe
constexpr double kStabilityScale = 0.02;   // of the box width: the spread that gives 1/e
constexpr std::size_t kLeavesAhead = 4;    // leaves fetched ahead of the one being added

float confidenceOfScore(double score) {
    return static_cast<float>(1.0 / (1.0 + std::exp(-score / kScoreScale)));
}

// The stock detector in dlib's serialised form. dlib unpacks it from a compressed copy
// on every call of get_frontal_face_detector, which takes a noticeable part of a second.
std::string stockDetectorBytes() {
    std::ostringstream stream;
    dlib::serialize(dlib::get_frontal_face_detector(), stream);
    return stream.str();
}

// The stock detector (`stockBytes`) with its filters limited to the first `filterCount`,
// re-read with the scanner's pyramid type of `Detector` (the trained filters do not
// depend on it).
template <typename Detector>
Detector makeDetector(const std::string& stockBytes, int filterCount) {
    std::istringstream stream(stockBytes);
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

double meanDistance(const std::vector<dlib::vector<double, 2>>& a,
                    const std::vector<dlib::vector<double, 2>>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        sum += dlib::length(a[i] - b[i]);
    }
    return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

// The 68-point model's cascades, as dlib's shape_predictor serialises them.
struct LandmarkModel {
    dlib::matrix<float, 0, 1> initialShape;
    std::vector<std::vector<dlib::impl::regression_tree>> forests;
    std::vector<std::vector<unsigned long>> anchors;
    std::vector<std::vector<dlib::vector<float, 2>>> deltas;
};

using Shape = std::vector<dlib::vector<double, 2>>;  // landmark positions, pixels

// True when every index and size in `model` is one the prediction loop can follow, so
// that a damaged model file is refused rather than read out of bounds.
bool isConsistent(const LandmarkModel& model) {
    const long values = model.initialShape.size();
    if (values != 68 * 2 || model.forests.empty() || model.anchors.size() != model.forests.size() ||
        model.deltas.size() != model.forests.size()) {
        return false;
    }
    for (std::size_t level = 0; level < model.forests.size(); ++level) {
        const std::size_t pixels = model.deltas[level].size();
        if (model.anchors[level].size() != pixels) {
            return false;
        }
        for (unsigned long anchor : model.anchors[level]) {
            if (anchor >= 68) {
                return false;
            }
        }
        for (const auto& tree : model.forests[level]) {
            // A full tree: one leaf more than splits, a power of two of them.
            const std::size_t leaves = tree.leaf_values.size();
            if (leaves != tree.splits.size() + 1 || (leaves & (leaves - 1)) != 0) {
                return false;
            }
            for (const auto& split : tree.splits) {
                if (split.idx1 >= pixels || split.idx2 >= pixels) {
                    return false;
                }
            }
            for (const auto& leaf : tree.leaf_values) {
                if (leaf.size() != values) {
                    return false;
                }
            }
        }
    }
    return true;
}

// The predictor's feature pixels: dlib's extract_feature_pixel_values, reading the picture
// through `sample` so that a video-range picture is expanded pixel by pixel as it is read.
// Pixels outside the picture read 0.
template <typename Sample>
void featurePixelValues(const GrayImage& image, const dlib::rectangle& box,
                        const dlib::matrix<float, 0, 1>& current,
                        const dlib::matrix<float, 0, 1>& reference,
                        const std::vector<unsigned long>& anchors,
                        const std::vector<dlib::vector<float, 2>>& deltas, Sample sample,
                        std::vector<float>& values) {
    const dlib::matrix<float, 2, 2> toCurrent =
        dlib::matrix_cast<float>(dlib::impl::find_tform_between_shapes(reference, current).get_m());
    const dlib::point_transform_affine toImage = dlib::impl::unnormalizing_tform(box);
    const dlib::rectangle area(0, 0, image.width - 1, image.height - 1);
    values.resize(deltas.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const dlib::point p =
            toImage(toCurrent * deltas[i] + dlib::impl::location(current, anchors[i]));
        values[i] = area.contains(p)
                        ? static_cast<float>(
                              sample(image.pixels[static_cast<std::size_t>(p.y()) * image.stride +
                                                  static_cast<std::size_t>(p.x())]))
                        : 0.0f;
    }
}

// The landmarks predicted inside `box` by the first `cascades` cascades of `model`: the
// loop of dlib's shape_predictor, kept here so that the stability probe can stop early,
// the points keep their sub-pixel positions, and a video-range picture is read expanded.
Shape predictShape(const LandmarkModel& model, std::size_t cascades, const GrayImage& image,
                   const dlib::rectangle& box) {
    const platform::video::RangeTable& table = platform::video::lumaRangeTable();
    dlib::matrix<float, 0, 1> current = model.initialShape;
    std::vector<float> featurePixels;
    std::vector<const dlib::matrix<float, 0, 1>*> leaves;
    const std::size_t depth = std::min(cascades, model.forests.size());
    for (std::size_t level = 0; level < depth; ++level) {
        if (image.videoRange) {
            featurePixelValues(
                image, box, current, model.initialShape, model.anchors[level], model.deltas[level],
                [&](std::uint8_t v) { return table[v]; }, featurePixels);
        } else {
            featurePixelValues(
                image, box, current, model.initialShape, model.anchors[level], model.deltas[level],
                [](std::uint8_t v) { return v; }, featurePixels);
        }
        // The trees of one cascade read only the feature pixels, so all their leaves are
        // found first and then added in the same order: the walks no longer wait on the
        // additions, and the next leaves are fetched while one is added. The model is far
        // larger than the caches, so this waiting on memory is most of the predictor's time.
        const auto& forest = model.forests[level];
        leaves.resize(forest.size());
        for (std::size_t t = 0; t < forest.size(); ++t) {
            unsigned long leaf = 0;
            leaves[t] = &forest[t](featurePixels, leaf);
        }
        float* sum = &current(0);
        const std::size_t n = static_cast<std::size_t>(current.size());
        for (std::size_t t = 0; t < leaves.size(); ++t) {
            if (t + kLeavesAhead < leaves.size()) {
                const char* ahead = reinterpret_cast<const char*>(&(*leaves[t + kLeavesAhead])(0));
                for (std::size_t b = 0; b < n * sizeof(float); b += 64) {
                    __builtin_prefetch(ahead + b);
                }
            }
            const dlib::matrix<float, 0, 1>& values = *leaves[t];
            if (static_cast<std::size_t>(values.size()) != n) {
                current += values;  // not reached for a consistent model; dlib checks sizes
                continue;
            }
            const float* add = &values(0);
            for (std::size_t j = 0; j < n; ++j) {
                sum[j] += add[j];
            }
        }
    }
    const dlib::point_transform_affine toImage = dlib::impl::unnormalizing_tform(box);
    Shape shape(static_cast<std::size_t>(current.size() / 2));
    for (std::size_t i = 0; i < shape.size(); ++i) {
        shape[i] = toImage(dlib::impl::location(current, static_cast<unsigned long>(i)));
    }
    return shape;
}

class DlibFaceDetector final : public FaceDetector {
  public:
    DlibFaceDetector(LandmarkModel model, const DetectorTuning& tuning)
        : model_(std::move(model)), tuning_(tuning) {
        const std::string stock = stockDetectorBytes();
        if (tuning_.coarsePyramid) {
            coarse_ = makeDetector<CoarsePyramidDetector>(stock, tuning_.filterCount);
            coarseTracking_ =
                makeDetector<CoarsePyramidDetector>(stock, tuning_.trackingFilterCount);
        } else {
            fine_ = makeDetector<FinePyramidDetector>(stock, tuning_.filterCount);
            fineTracking_ = makeDetector<FinePyramidDetector>(stock, tuning_.trackingFilterCount);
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

    // The stored picture and the size of its upright form.
    struct Frame {
        GrayImage stored;
        common::Orientation orientation;
        int width;
        int height;
    };

    void detect(Request request, const GrayImage& stored, common::Orientation orientation,
                std::vector<FaceObservation>& results) {
        const bool swaps = common::swapsAxes(orientation);
        const Frame frame{stored, orientation, swaps ? stored.height : stored.width,
                          swaps ? stored.width : stored.height};
        const std::vector<ScoredBox> boxes = findFaces(frame);

        // Landmarks need the full-size upright picture; no copy for an upright video.
        std::optional<OwnedGrayImage> upright;
        if (request == Request::faceLandmarks && !boxes.empty()) {
            upright = uprightImage(stored, orientation);
        }
        const double w = frame.width;
        const double h = frame.height;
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
                addLandmarks(upright->view, r, face);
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

    std::vector<dlib::rect_detection> runDetector(const GrayImage& image, bool tracking) {
        std::vector<dlib::rect_detection> found;
        if (coarse_) {
            (tracking ? *coarseTracking_ : *coarse_)(DlibGrayView{image}, found, 0.0);
        } else {
            (tracking ? *fineTracking_ : *fine_)(DlibGrayView{image}, found, 0.0);
        }
        return found;
    }

    // Detections in a copy of `region` (upright pixels) reduced by `factor`, in upright
    // full-size pixels.
    std::vector<ScoredBox> detectIn(const Frame& frame, const PixelRect& region, int factor,
                                    bool tracking) {
        const GrayImage part = storedRegion(frame.stored, frame.orientation, region);
        const OwnedGrayImage small = uprightReducedImage(part, frame.orientation, factor);
        std::vector<ScoredBox> boxes;
        for (const dlib::rect_detection& d : runDetector(small.view, tracking)) {
            const dlib::rectangle& r = d.rect;
            boxes.push_back(
                {dlib::rectangle(region.left + r.left() * factor, region.top + r.top() * factor,
                                 region.left + (r.right() + 1) * factor - 1,
                                 region.top + (r.bottom() + 1) * factor - 1),
                 d.detection_confidence});
        }
        return boxes;
    }

    // Faces of the upright frame in full-size pixels. A face seen on the previous call is
    // looked for first in a small copy of the area around it, scaled so that the face
    // spans about kTrackedFaceSize pixels; the whole frame is scanned (reduced) when that
    // finds nothing, and every fullScanEvery-th call anyway. Owned by the one thread that
    // runs the analysis.
    std::vector<ScoredBox> findFaces(const Frame& frame) {
        const bool fullScanTurn =
            tuning_.fullScanEvery > 0 && detections_ % tuning_.fullScanEvery == 0;
        ++detections_;
        std::vector<ScoredBox> boxes;
        if (tuning_.searchNearPrevious && previous_ && !fullScanTurn) {
            const dlib::rectangle& p = *previous_;
            const long size = std::max(p.width(), p.height());
            const dlib::rectangle area =
                dlib::grow_rect(p, size * 2 / 5)
                    .intersect(dlib::rectangle(0, 0, frame.width - 1, frame.height - 1));
            const int factor = std::max(1, static_cast<int>(size / kTrackedFaceSize));
            if (area.width() / factor >= kWindowSize && area.height() / factor >= kWindowSize) {
                const PixelRect region{static_cast<int>(area.left()), static_cast<int>(area.top()),
                                       static_cast<int>(area.width()),
                                       static_cast<int>(area.height())};
                boxes = detectIn(frame, region, factor, true);
            }
        }
        if (boxes.empty()) {
            boxes = detectIn(frame, PixelRect{0, 0, frame.width, frame.height},
                             reductionFactor(std::min(frame.width, frame.height)), false);
        }
        previous_.reset();
        for (const ScoredBox& b : boxes) {
            if (!previous_ || b.box.area() > previous_->area()) {
                previous_ = b.box;
            }
        }
        return boxes;
    }

    // `upright` may be in video range: the predictor expands what it reads.
    void addLandmarks(const GrayImage& upright, const dlib::rectangle& box, FaceObservation& face) {
        const Shape shape = predictShape(model_, model_.forests.size(), upright, box);
        if (shape.size() != 68) {
            return;
        }
        const double w = upright.width;
        const double h = upright.height;
        // dlib puts pixel centres at whole coordinates; ours lie half a pixel in.
        const auto pixel = [&](std::size_t i) {
            return PixelPoint{shape[i].x() + 0.5, shape[i].y() + 0.5};
        };
        const auto region = [&](std::size_t first, std::size_t last) {
            LandmarkRegion out;
            for (std::size_t i = first; i <= last; ++i) {
                const PixelPoint p = pixel(i);
                out.normalizedPoints.push_back({p.x / w, (h - p.y) / h});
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
        marks.confidence = landmarkStability(upright, box);
        face.landmarks = std::move(marks);

        const PoseLandmarks pose = {pixel(30), pixel(8),  pixel(36),
                                    pixel(45), pixel(48), pixel(54)};
        if (const auto estimate = estimateHeadPose(pose, w, h)) {
            face.yaw = estimate->yaw;
            face.pitch = estimate->pitch;
        }
    }

    // How little the landmarks move when the predictor starts from slightly shifted
    // boxes: the first cascades of the predictor are run from boxes shifted diagonally
    // either way, and the mean distance between their points, relative to the box size,
    // becomes 1 for no spread, falling toward 0 as the points scatter. Faces pull the
    // points back to the same features; elsewhere they drift with the box.
    float landmarkStability(const GrayImage& upright, const dlib::rectangle& box) {
        const int pairs = std::clamp(tuning_.stabilityProbes / 2, 0, 2);
        if (pairs == 0) {
            return 0;
        }
        const long dx =
            std::max(1L, std::lround(static_cast<double>(box.width()) * kShiftFraction));
        const long dy =
            std::max(1L, std::lround(static_cast<double>(box.height()) * kShiftFraction));
        const dlib::point shifts[2][2] = {{{-dx, -dy}, {dx, dy}}, {{dx, -dy}, {-dx, dy}}};
        double spread = 0;
        for (int i = 0; i < pairs; ++i) {
            spread += meanDistance(predictShape(model_, kProbeCascades, upright,
                                                dlib::translate_rect(box, shifts[i][0])),
                                   predictShape(model_, kProbeCascades, upright,
                                                dlib::translate_rect(box, shifts[i][1])));
        }
        spread /= pairs;
        const double scale = std::max(1.0, static_cast<double>(box.width()));
        return static_cast<float>(std::exp(-spread / (kStabilityScale * scale)));
    }

    LandmarkModel model_;
    DetectorTuning tuning_;
    std::optional<CoarsePyramidDetector> coarse_;
    std::optional<FinePyramidDetector> fine_;
    std::optional<CoarsePyramidDetector> coarseTracking_;  // fewer filters, near the last face
    std::optional<FinePyramidDetector> fineTracking_;
    std::optional<dlib::rectangle> previous_;  // the largest face of the last call, upright pixels
    unsigned long detections_ = 0;
};

}  // namespace

std::unique_ptr<FaceDetector> openFaceDetector(const std::string& modelPath, std::string& error,
                                               const DetectorTuning& tuning) {
    std::ifstream file(modelPath, std::ios::binary);
    if (!file) {
        error = modelPath + ": " + std::strerror(errno);
        return nullptr;
    }
    try {
        // The parts in the order of dlib's own shape_predictor serialisation.
        int version = 0;
        LandmarkModel model;
        dlib::deserialize(version, file);
        if (version != 1) {
            error = modelPath + ": not a landmark model of a known version";
            return nullptr;
        }
        dlib::deserialize(model.initialShape, file);
        dlib::deserialize(model.forests, file);
        dlib::deserialize(model.anchors, file);
        dlib::deserialize(model.deltas, file);
        if (!isConsistent(model)) {
            error = modelPath + ": not a 68-point landmark model";
            return nullptr;
        }
        return std::make_unique<DlibFaceDetector>(std::move(model), tuning);
    } catch (const std::exception& e) {
        error = modelPath + ": " + e.what();
        return nullptr;
    }
}

}  // namespace platform::faces

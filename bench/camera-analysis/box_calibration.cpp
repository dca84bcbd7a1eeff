// Fits the mapping from a face's 68 landmarks to its box (landmark_regions.cpp): on every
// face the detector finds in the given photos, the predictor runs from the detector's own
// window, and the window's centre and size are measured in units of the spread of the
// rigid points (brows, nose, eyes) about their centroid. Prints each photo's mean ratios
// and their mean over the photos, each photo weighing the same (a group photo of many
// small faces would otherwise decide the fit alone).
//
//   camera_analysis_box_calibration <photo>...
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engines/faces/model/face_models.h"
#include "engines/faces/predictor/landmark_regions.h"
#include "engines/faces/predictor/shape_predictor.h"
#include "platform/faces/face_detector.h"

namespace {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

Picture decodeGray(const std::string& path) {
    Picture picture;
    const std::string probe =
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
        "-of csv=p=0 '" +
        path + "'";
    struct Closer {
        void operator()(FILE* f) const { pclose(f); }
    };
    std::unique_ptr<FILE, Closer> sizes(popen(probe.c_str(), "r"));
    if (!sizes || std::fscanf(sizes.get(), "%d,%d", &picture.width, &picture.height) != 2) {
        return {};
    }
    const std::string command =
        "ffmpeg -v error -nostdin -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt gray -";
    std::unique_ptr<FILE, Closer> pipe(popen(command.c_str(), "r"));
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
    if (!pipe || fread(picture.pixels.data(), 1, picture.pixels.size(), pipe.get()) !=
                     picture.pixels.size()) {
        return {};
    }
    return picture;
}

struct Mean {
    double sum = 0;
    double squares = 0;
    int n = 0;
    void add(double v) {
        sum += v;
        squares += v * v;
        ++n;
    }
    double mean() const { return n > 0 ? sum / n : NAN; }
    double sd() const {
        return n > 0 ? std::sqrt(std::max(0.0, squares / n - mean() * mean())) : NAN;
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace platform::faces;
    using namespace engines::faces;
    const FaceModelFiles files;
    DetectorTuning everyLevel;
    everyLevel.levelsPastLargestFace = -1;
    const auto detector = openFaceDetector(files, everyLevel);
    const auto models = loadFaceModels(files);
    if (!detector || !models) {
        std::fprintf(stderr, "%s\n",
                     (detector ? models.failure() : detector.failure()).description.c_str());
        return 1;
    }
    const LandmarkModelView& model = (*models)->view().landmarks;
    Mean photosX, photosY, photosWidth, photosHeight;
    for (int i = 1; i < argc; ++i) {
        Mean centreX, centreY, halfWidth, halfHeight;
        const Picture picture = decodeGray(argv[i]);
        if (picture.pixels.empty()) {
            std::fprintf(stderr, "%s: not decoded\n", argv[i]);
            continue;
        }
        const GrayImage image{picture.pixels.data(), picture.width, picture.height, picture.width};
        const auto faces =
            (*detector)->findFaces(Request::faceRectangles, image, common::Orientation::up);
        if (!faces) {
            continue;
        }
        const double w = picture.width;
        const double h = picture.height;
        for (const FaceObservation& face : *faces) {
            const NormalizedRect& r = face.boundingBox;
            const PixelBox window{std::round(r.x * w), std::round((1 - r.y - r.height) * h),
                                  std::round((r.x + r.width) * w) - 1,
                                  std::round((1 - r.y) * h) - 1};
            const Shape shape = predictShape(model, model.levels.size(), image, window);
            const RigidSpread rigid = rigidSpread(shape);
            const double cx = rigid.centroid.x;
            const double cy = rigid.centroid.y;
            const double spread = rigid.spread;
            centreX.add(((window.left + window.right) / 2 - cx) / spread);
            centreY.add(((window.top + window.bottom) / 2 - cy) / spread);
            halfWidth.add(window.width() / 2 / spread);
            halfHeight.add(window.height() / 2 / spread);
        }
        if (centreX.n == 0) {
            continue;
        }
        std::printf("%-40s faces %2d  centre %+.4f %+.4f  half size %.4f x %.4f (sd %.4f)\n",
                    argv[i], centreX.n, centreX.mean(), centreY.mean(), halfWidth.mean(),
                    halfHeight.mean(), halfWidth.sd());
        photosX.add(centreX.mean());
        photosY.add(centreY.mean());
        photosWidth.add(halfWidth.mean());
        photosHeight.add(halfHeight.mean());
    }
    std::printf(
        "over %d photos: centre %+.4f (sd %.4f) %+.4f (sd %.4f)  half size %.4f x %.4f "
        "(sd %.4f)\n",
        photosX.n, photosX.mean(), photosX.sd(), photosY.mean(), photosY.sd(), photosWidth.mean(),
        photosHeight.mean(), photosWidth.sd());
    return 0;
}

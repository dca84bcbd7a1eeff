// Times the face detector's speed choices on the frames of one clip, each beside the
// others in the same run: frames are decoded once by the ffmpeg command line to grey
// pixels, then every variant detects on the same frames.
//
//   camera_analysis_detector_bench <clip> [frames]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/faces/face_detector.h"

namespace {

using platform::faces::DetectorTuning;
using platform::faces::Request;

struct Clip {
    int width = 0;
    int height = 0;
    std::vector<std::vector<std::uint8_t>> frames;
};

Clip decode(const std::string& path, int width, int height, int count) {
    Clip clip{width, height, {}};
    const std::string command = "ffmpeg -v error -nostdin -i '" + path + "' -frames:v " +
                                std::to_string(count) + " -f rawvideo -pix_fmt gray -";
    struct Closer {
        void operator()(FILE* f) const { pclose(f); }
    };
    std::unique_ptr<FILE, Closer> pipe(popen(command.c_str(), "r"));
    const std::size_t size = static_cast<std::size_t>(width) * height;
    while (pipe) {
        std::vector<std::uint8_t> frame(size);
        if (fread(frame.data(), 1, size, pipe.get()) != size) {
            break;
        }
        clip.frames.push_back(std::move(frame));
    }
    return clip;
}

struct Variant {
    const char* name;
    DetectorTuning tuning;
    Request request;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <clip> <width> <height> [frames]\n", argv[0]);
        return 2;
    }
    const int count = argc > 4 ? std::stoi(argv[4]) : 90;
    const Clip clip = decode(argv[1], std::stoi(argv[2]), std::stoi(argv[3]), count);
    if (clip.frames.empty()) {
        std::fprintf(stderr, "no frames decoded\n");
        return 1;
    }
    DetectorTuning whole;
    whole.detectionShortSide = 0;
    whole.coarsePyramid = false;
    whole.levelsPastLargestFace = -1;
    DetectorTuning reduced = whole;
    reduced.detectionShortSide = 480;
    DetectorTuning coarse = reduced;
    coarse.coarsePyramid = true;
    DetectorTuning largestFirst = coarse;
    largestFirst.levelsPastLargestFace = 1;
    DetectorTuning largestOnly = coarse;
    largestOnly.levelsPastLargestFace = 0;
    DetectorTuning threeFilters = largestFirst;
    threeFilters.filterCount = 3;
    const DetectorTuning chosen{};
    DetectorTuning noProbes = chosen;
    noProbes.stabilityProbes = 0;
    DetectorTuning fourProbes = chosen;
    fourProbes.stabilityProbes = 4;
    const Variant variants[] = {
        {"whole frame, fine pyramid, every level, 5 filters", whole, Request::faceRectangles},
        {"reduced copy", reduced, Request::faceRectangles},
        {"reduced + coarse pyramid", coarse, Request::faceRectangles},
        {"reduced + coarse + largest faces first (tool's choice)", largestFirst,
         Request::faceRectangles},
        {"reduced + coarse + the largest face's level only", largestOnly, Request::faceRectangles},
        {"reduced + coarse + largest first + 3 filters", threeFilters, Request::faceRectangles},
        {"tool's choice, landmarks", chosen, Request::faceLandmarks},
        {"landmarks, confidence not measured", noProbes, Request::faceLandmarks},
        {"landmarks, 4 confidence probes", fourProbes, Request::faceLandmarks},
    };
    std::printf("%zu frames of %dx%d\n", clip.frames.size(), clip.width, clip.height);
    double baseline = 0;
    for (const Variant& v : variants) {
        auto opened =
            platform::faces::openFaceDetector(platform::faces::FaceModelFiles{}, v.tuning);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.failure().description.c_str());
            return 1;
        }
        const auto detector = std::move(*opened);
        // Successive frames of the clip differ by a slow pan: the box width should barely
        // change from one frame to the next.
        double lastWidth = NAN;
        double largestStep = 0;
        int found = 0;
        double sumW = 0;
        double sumW2 = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& frame : clip.frames) {
            const auto performed =
                detector->perform(v.request, {frame.data(), clip.width, clip.height, clip.width},
                                  common::Orientation::up);
            static const std::vector<platform::faces::FaceObservation> none;
            const std::vector<platform::faces::FaceObservation>& faces =
                performed ? *performed : none;
            if (!faces.empty()) {
                ++found;
                sumW += faces[0].boundingBox.width;
                sumW2 += faces[0].boundingBox.width * faces[0].boundingBox.width;
                if (!std::isnan(lastWidth)) {
                    largestStep =
                        std::max(largestStep, std::abs(faces[0].boundingBox.width - lastWidth));
                }
                lastWidth = faces[0].boundingBox.width;
            }
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count() /
            static_cast<double>(clip.frames.size());
        if (baseline == 0) {
            baseline = ms;
        }
        const double mean = found > 0 ? sumW / found : 0;
        const double sd = found > 0 ? std::sqrt(std::max(0.0, sumW2 / found - mean * mean)) : 0;
        std::printf(
            "%-56s %7.2f ms/frame  %5.2fx  faces %d/%zu  width %.4f sd %.4f largest step %.4f\n",
            v.name, ms, baseline / ms, found, clip.frames.size(), mean, sd, largestStep);
    }
    return 0;
}

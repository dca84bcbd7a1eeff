// The HOG face search: dlib's sliding-window detector run over an image pyramid, from
// the coarsest level (the largest faces) down, stopping a set number of levels below
// the first level that found a face. The result depends on the picture alone.
#pragma once

#include <memory>
#include <vector>

#include "engines/faces/model/model_pack.h"
#include "platform/faces/face_detector.h"

namespace engines::faces {

using platform::faces::GrayImage;

// A detection window in pixels of the searched picture (inclusive edges) and its score;
// a score of 0 is the detector's own threshold.
struct ScoredWindow {
    long left = 0;
    long top = 0;
    long right = 0;
    long bottom = 0;
    double score = 0;
};

struct HogSearchSettings {
    int filterCount = 5;            // the first filters of the model used
    bool coarsePyramid = true;      // levels 3/4 apart instead of 5/6
    int levelsPastLargestFace = 1;  // negative: every level
    // The filters in AVX where the processor has it (the same results as without).
    bool vectorFilters = true;
};

class HogFaceSearch {
  public:
    HogFaceSearch(const HogDetectorView& model, const HogSearchSettings& settings);
    ~HogFaceSearch();
    HogFaceSearch(const HogFaceSearch&) = delete;
    HogFaceSearch& operator=(const HogFaceSearch&) = delete;

    // The faces in a full-range grey picture, best score first, overlaps suppressed.
    // Safe to call from several threads at once.
    std::vector<ScoredWindow> find(const GrayImage& image) const;

  private:
    struct Filters;
    std::unique_ptr<Filters> filters_;
    HogSearchSettings settings_;
};

}  // namespace engines::faces

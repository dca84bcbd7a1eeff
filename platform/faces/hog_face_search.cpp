#include "platform/faces/hog_face_search.h"

#include <dlib/image_processing/box_overlap_testing.h>
#include <dlib/image_processing/scan_fhog_pyramid.h>
#include <dlib/image_transforms.h>

#include <algorithm>

#include "platform/faces/dlib_gray_view.h"

namespace platform::faces {

using FilterBank = dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>::fhog_filterbank;

struct HogFaceSearch::Filters {
    HogDetectorView model;  // sizes only; the filters live in `banks`
    std::vector<FilterBank> banks;
    std::vector<double> thresholds;
    dlib::test_box_overlap overlap;
};

namespace {

FilterBank bankOf(const HogFilterView& filter, std::uint32_t rows, std::uint32_t cols) {
    FilterBank bank;
    for (const FilterPlane& plane : filter.planes) {
        dlib::matrix<float> f(rows, cols);
        std::copy(plane.filter, plane.filter + rows * cols, &f(0, 0));
        bank.filters.push_back(f);
        std::vector<dlib::matrix<float, 0, 1>> rowFilters;
        std::vector<dlib::matrix<float, 0, 1>> colFilters;
        for (std::uint32_t k = 0; k < plane.separableCount; ++k) {
            dlib::matrix<float, 0, 1> r(cols);
            std::copy(plane.rowFilters + k * cols, plane.rowFilters + (k + 1) * cols, &r(0));
            rowFilters.push_back(r);
            dlib::matrix<float, 0, 1> c(rows);
            std::copy(plane.colFilters + k * rows, plane.colFilters + (k + 1) * rows, &c(0));
            colFilters.push_back(c);
        }
        bank.row_filters.push_back(std::move(rowFilters));
        bank.col_filters.push_back(std::move(colFilters));
    }
    return bank;
}

struct Candidate {
    double score;
    dlib::rectangle rect;
};

template <typename Pyramid>
std::vector<ScoredWindow> search(const HogDetectorView& model, const std::vector<FilterBank>& banks,
                                 const std::vector<double>& thresholds,
                                 const dlib::test_box_overlap& overlap, int levelsPast,
                                 const GrayImage& image) {
    Pyramid pyramid;
    // The number of levels, as dlib's scanner counts them.
    std::size_t levels = 0;
    dlib::rectangle rect(0, 0, image.width - 1, image.height - 1);
    do {
        rect = pyramid.rect_down(rect);
        ++levels;
    } while (rect.width() >= model.minLevelWidth && rect.height() >= model.minLevelHeight &&
             levels < 1000);

    // Level 0 is the picture itself; each further level is reduced from the one before.
    std::vector<dlib::array2d<unsigned char>> reduced(levels > 0 ? levels - 1 : 0);
    for (std::size_t l = 1; l < levels; ++l) {
        if (l == 1) {
            pyramid(DlibGrayView{image}, reduced[0]);
        } else {
            pyramid(reduced[l - 2], reduced[l - 1]);
        }
    }

    const dlib::default_fhog_feature_extractor features;
    const int cell = static_cast<int>(model.cellSize);
    const int rows = static_cast<int>(model.windowRows);
    const int cols = static_cast<int>(model.windowCols);
    dlib::array<dlib::array2d<float>> hog;
    dlib::array2d<float> saliency;
    std::vector<Candidate> found;
    int remaining = -1;  // levels still to scan once a face was found
    for (std::size_t l = levels; l-- > 0;) {
        if (l == 0) {
            features(DlibGrayView{image}, hog, cell, rows, cols);
        } else {
            features(reduced[l - 1], hog, cell, rows, cols);
        }
        const std::size_t before = found.size();
        for (std::size_t f = 0; f < banks.size(); ++f) {
            const dlib::rectangle area = dlib::impl::apply_filters_to_fhog(banks[f], hog, saliency);
            for (long r = area.top(); r <= area.bottom(); ++r) {
                for (long c = area.left(); c <= area.right(); ++c) {
                    if (saliency[r][c] >= thresholds[f]) {
                        const dlib::rectangle window = features.feats_to_image(
                            dlib::centered_rect(dlib::point(c, r), model.boxCols, model.boxRows),
                            cell, rows, cols);
                        found.push_back({saliency[r][c] - thresholds[f],
                                         pyramid.rect_up(window, static_cast<unsigned>(l))});
                    }
                }
            }
        }
        if (remaining < 0 && found.size() > before && levelsPast >= 0) {
            remaining = levelsPast;
        } else if (remaining > 0) {
            --remaining;
        }
        if (remaining == 0) {
            break;
        }
    }

    // Best first; a window overlapping a better one is dropped, as dlib's detector does.
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    std::vector<ScoredWindow> out;
    std::vector<dlib::rectangle> kept;
    for (const Candidate& c : found) {
        const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const dlib::rectangle& k) {
            return overlap(k, c.rect);
        });
        if (!overlaps) {
            kept.push_back(c.rect);
            out.push_back({c.rect.left(), c.rect.top(), c.rect.right(), c.rect.bottom(), c.score});
        }
    }
    return out;
}

}  // namespace

HogFaceSearch::HogFaceSearch(const HogDetectorView& model, const HogSearchSettings& settings)
    : filters_(std::make_unique<Filters>()), settings_(settings) {
    filters_->model = model;
    filters_->model.filters.clear();
    const std::size_t count = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::max(settings.filterCount, 1)), 1, model.filters.size());
    for (std::size_t f = 0; f < count; ++f) {
        filters_->banks.push_back(bankOf(model.filters[f], model.windowRows, model.windowCols));
        filters_->thresholds.push_back(model.filters[f].threshold);
    }
    filters_->overlap = dlib::test_box_overlap(model.overlapIou, model.overlapCovered);
}

HogFaceSearch::~HogFaceSearch() = default;

std::vector<ScoredWindow> HogFaceSearch::find(const GrayImage& image) const {
    if (image.pixels == nullptr || image.width <= 0 || image.height <= 0) {
        return {};
    }
    const Filters& f = *filters_;
    if (settings_.coarsePyramid) {
        return search<dlib::pyramid_down<4>>(f.model, f.banks, f.thresholds, f.overlap,
                                             settings_.levelsPastLargestFace, image);
    }
    return search<dlib::pyramid_down<6>>(f.model, f.banks, f.thresholds, f.overlap,
                                         settings_.levelsPastLargestFace, image);
}

}  // namespace platform::faces

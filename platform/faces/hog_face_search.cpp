#include "platform/faces/hog_face_search.h"

#include <dlib/image_processing/box_overlap_testing.h>
#include <dlib/image_processing/scan_fhog_pyramid.h>
#include <dlib/image_transforms.h>

#include <algorithm>

#include "platform/faces/dlib_gray_view.h"
#include "platform/faces/upright_image.h"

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

// `to` resized from `from` by bilinear interpolation, corners onto corners as dlib's
// resize_image maps them, in 8-bit fixed point: the pyramid's levels are made this way
// because dlib's general resize takes several times as long.
void resizeBilinear(const GrayImage& from, dlib::array2d<unsigned char>& to) {
    const long outW = to.nc();
    const long outH = to.nr();
    if (outW <= 0 || outH <= 0) {
        return;
    }
    const auto steps = [](long in, long out) {
        struct Step {
            long index;
            unsigned weight;  // of the next sample, out of 256
        };
        std::vector<Step> table(static_cast<std::size_t>(out));
        const double scale =
            static_cast<double>(in - 1) / static_cast<double>(std::max(out - 1, 1L));
        for (long i = 0; i < out; ++i) {
            const double position = static_cast<double>(i) * scale;
            long index = static_cast<long>(position);
            unsigned weight =
                static_cast<unsigned>(std::lround((position - static_cast<double>(index)) * 256));
            if (index >= in - 1) {
                index = std::max(in - 2, 0L);
                weight = in > 1 ? 256 : 0;
            }
            table[static_cast<std::size_t>(i)] = {index, weight};
        }
        return table;
    };
    const auto columns = steps(from.width, outW);
    const auto rows = steps(from.height, outH);
    const long next = from.width > 1 ? 1 : 0;
    const long below = from.height > 1 ? from.stride : 0;
    for (long y = 0; y < outH; ++y) {
        const auto& r = rows[static_cast<std::size_t>(y)];
        const std::uint8_t* top = from.pixels + r.index * from.stride;
        const std::uint8_t* bottom = top + below;
        unsigned char* out = &to[y][0];
        for (long x = 0; x < outW; ++x) {
            const auto& c = columns[static_cast<std::size_t>(x)];
            const unsigned upper = top[c.index] * (256 - c.weight) + top[c.index + next] * c.weight;
            const unsigned lower =
                bottom[c.index] * (256 - c.weight) + bottom[c.index + next] * c.weight;
            out[x] = static_cast<unsigned char>(
                (upper * (256 - r.weight) + lower * r.weight + 32768) >> 16);
        }
    }
}

// The side of the next pyramid level, as dlib's pyramid_down<N> sizes it.
template <unsigned int N>
long levelSize(const dlib::pyramid_down<N>&, long side) {
    return ((N - 1) * side) / N;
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

    // Level 0 is the picture itself; level l has the size dlib's pyramid gives it, and is
    // resized from the smallest halving of the picture (2 × 2 means) that is at least as
    // large, so that only the levels scanned are made, each from a picture less than twice
    // its size.
    std::vector<std::pair<long, long>> sizes(levels);  // width, height
    sizes[0] = {image.width, image.height};
    for (std::size_t l = 1; l < levels; ++l) {
        sizes[l] = {levelSize(pyramid, sizes[l - 1].first),
                    levelSize(pyramid, sizes[l - 1].second)};
    }
    std::vector<OwnedGrayImage> halvings;
    const auto sourceFor = [&](std::size_t l) {
        GrayImage source = image;
        std::size_t k = 0;
        while (source.width / 2 >= sizes[l].first && source.height / 2 >= sizes[l].second &&
               source.width >= 2 && source.height >= 2) {
            if (k == halvings.size()) {
                halvings.push_back(reducedImage(source, 2));
            }
            source = halvings[k].view;
            ++k;
        }
        return source;
    };
    dlib::array2d<unsigned char> level;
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
            level.set_size(sizes[l].second, sizes[l].first);
            resizeBilinear(sourceFor(l), level);
            features(level, hog, cell, rows, cols);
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
        const bool overlaps = std::any_of(
            kept.begin(), kept.end(), [&](const dlib::rectangle& k) { return overlap(k, c.rect); });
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

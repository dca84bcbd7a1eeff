#include "engines/faces/search/hog_face_search.h"

#include <dlib/image_processing/box_overlap_testing.h>
#include <dlib/image_processing/scan_fhog_pyramid.h>
#include <dlib/image_transforms.h>

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TOOLS_FACES_AVX_FILTERS 1
#endif

#include "engines/faces/search/dlib_gray_view.h"
#include "engines/faces/search/upright_image.h"

namespace engines::faces {

using platform::faces::GrayImage;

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

#if defined(TOOLS_FACES_AVX_FILTERS)
// dlib's float_spatially_filter_image_separable, lane for lane in 8-float AVX vectors
// where dlib (built for SSE) pairs two 4-float ones: each output is the same sequence of
// single-precision multiplications and additions (three running sums over the taps,
// n = 0, 3, … then 1, 4, … and 2, 5, …, added at the end; one running sum in the columns
// left over at the right), so the saliency is bit for bit dlib's. No fused multiply-add:
// these functions are built for AVX alone.
//
// The taps of both passes lie `step` floats apart from `first` on: 1 along a row of the
// input, a row of the scratch picture down a column.
__attribute__((target("avx"))) __m256 tapSumsAvx(const float* first, long step,
                                                 const dlib::matrix<float, 0, 1>& filter) {
    const long taps = filter.size();
    __m256 temp = _mm256_setzero_ps();
    __m256 temp2 = _mm256_setzero_ps();
    __m256 temp3 = _mm256_setzero_ps();
    long n = 0;
    for (; n < taps - 2; n += 3) {
        temp = _mm256_add_ps(
            temp, _mm256_mul_ps(_mm256_loadu_ps(first + n * step), _mm256_set1_ps(filter(n))));
        temp2 = _mm256_add_ps(temp2, _mm256_mul_ps(_mm256_loadu_ps(first + (n + 1) * step),
                                                   _mm256_set1_ps(filter(n + 1))));
        temp3 = _mm256_add_ps(temp3, _mm256_mul_ps(_mm256_loadu_ps(first + (n + 2) * step),
                                                   _mm256_set1_ps(filter(n + 2))));
    }
    for (; n < taps; ++n) {
        temp = _mm256_add_ps(
            temp, _mm256_mul_ps(_mm256_loadu_ps(first + n * step), _mm256_set1_ps(filter(n))));
    }
    return _mm256_add_ps(temp, _mm256_add_ps(temp2, temp3));
}

// One output of the columns left over at the right: a single running sum.
float tapSum(const float* first, long step, const dlib::matrix<float, 0, 1>& filter) {
    float temp = 0;
    for (long n = 0; n < filter.size(); ++n) {
        temp += first[n * step] * filter(n);
    }
    return temp;
}

__attribute__((target("avx"))) void filterSeparableAvx(const dlib::array2d<float>& in,
                                                       dlib::array2d<float>& out,
                                                       const dlib::matrix<float, 0, 1>& rowFilter,
                                                       const dlib::matrix<float, 0, 1>& colFilter,
                                                       dlib::array2d<float>& scratch, bool addTo) {
    const long nr = in.nr();
    const long nc = in.nc();
    const long firstRow = colFilter.size() / 2;
    const long firstCol = rowFilter.size() / 2;
    const long lastRow = nr - (colFilter.size() - 1) / 2;
    const long lastCol = nc - (rowFilter.size() - 1) / 2;
    scratch.set_size(nr, nc);
    for (long r = 0; r < nr; ++r) {
        const float* row = &in[r][0];
        float* target = &scratch[r][0];
        long c = firstCol;
        for (; c < lastCol - 7; c += 8) {
            _mm256_storeu_ps(target + c, tapSumsAvx(row + c - firstCol, 1, rowFilter));
        }
        for (; c < lastCol; ++c) {
            target[c] = tapSum(row + c - firstCol, 1, rowFilter);
        }
    }
    const long scratchStep = static_cast<long>(scratch.width_step() / sizeof(float));
    for (long r = firstRow; r < lastRow; ++r) {
        const float* column = &scratch[r - firstRow][0];
        float* target = &out[r][0];
        long c = firstCol;
        for (; c < lastCol - 7; c += 8) {
            __m256 temp = tapSumsAvx(column + c, scratchStep, colFilter);
            if (addTo) {
                temp = _mm256_add_ps(temp, _mm256_loadu_ps(target + c));
            }
            _mm256_storeu_ps(target + c, temp);
        }
        for (; c < lastCol; ++c) {
            const float temp = tapSum(column + c, scratchStep, colFilter);
            if (addTo) {
                target[c] += temp;
            } else {
                target[c] = temp;
            }
        }
    }
}
#endif

// dlib's apply_filters_to_fhog for a bank of separable filters, with their filtering in
// AVX where the processor has it (the same saliency, bit for bit); any other bank goes to
// dlib's own.
dlib::rectangle applyFilters(const FilterBank& bank, const dlib::array<dlib::array2d<float>>& hog,
                             dlib::array2d<float>& saliency, dlib::array2d<float>& scratch,
                             bool vectorFilters) {
#if defined(TOOLS_FACES_AVX_FILTERS)
    const double separableLimit =
        static_cast<double>(bank.filters.size()) *
        static_cast<double>(std::min(bank.filters[0].nr(), bank.filters[0].nc())) / 3.0;
    const bool separable = static_cast<double>(bank.num_separable_filters()) <= separableLimit;
    if (!vectorFilters || !separable || hog.size() == 0 || hog[0].size() == 0 ||
        !__builtin_cpu_supports("avx")) {
        return dlib::impl::apply_filters_to_fhog(bank, hog, saliency);
    }
    const long nr = hog[0].nr();
    const long nc = hog[0].nc();
    bool first = true;
    dlib::rectangle area;
    for (unsigned long i = 0; i < bank.row_filters.size(); ++i) {
        for (unsigned long j = 0; j < bank.row_filters[i].size(); ++j) {
            const auto& rowFilter = bank.row_filters[i][j];
            const auto& colFilter = bank.col_filters[i][j];
            const long firstRow = colFilter.size() / 2;
            const long firstCol = rowFilter.size() / 2;
            const long lastRow = nr - (colFilter.size() - 1) / 2;
            const long lastCol = nc - (rowFilter.size() - 1) / 2;
            area = dlib::rectangle(firstCol, firstRow, lastCol - 1, lastRow - 1);
            if (first) {
                saliency.set_size(nr, nc);
                dlib::zero_border_pixels(saliency, area);
            }
            filterSeparableAvx(hog[i], saliency, rowFilter, colFilter, scratch, !first);
            first = false;
        }
    }
    if (first) {
        saliency.set_size(nr, nc);
        dlib::assign_all_pixels(saliency, 0);
    }
    return area;
#else
    (void)scratch;
    (void)vectorFilters;
    return dlib::impl::apply_filters_to_fhog(bank, hog, saliency);
#endif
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
                                 bool vectorFilters, const GrayImage& image) {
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
    dlib::array2d<float> scratch;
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
            const dlib::rectangle area =
                applyFilters(banks[f], hog, saliency, scratch, vectorFilters);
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
                                             settings_.levelsPastLargestFace,
                                             settings_.vectorFilters, image);
    }
    return search<dlib::pyramid_down<6>>(f.model, f.banks, f.thresholds, f.overlap,
                                         settings_.levelsPastLargestFace, settings_.vectorFilters,
                                         image);
}

}  // namespace engines::faces

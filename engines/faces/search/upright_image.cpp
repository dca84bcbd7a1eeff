#include "engines/faces/search/upright_image.h"

#include <algorithm>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/video/range_expansion.h"

namespace engines::faces {

using platform::faces::GrayImage;

using common::Orientation;

namespace {

// Reads samples as they are stored.
struct AsStored {
    std::uint8_t operator()(std::uint8_t value) const { return value; }
};

// Reads video-range samples expanded to full range.
struct Expanded {
    const std::uint8_t* table = platform::video::lumaRangeTable().data();
    std::uint8_t operator()(std::uint8_t value) const { return table[value]; }
};

template <typename Sample>
void turnInto(const GrayImage& image, Orientation orientation, int outW, int outH,
              std::uint8_t* target, Sample sample) {
    const int w = image.width;
    const int h = image.height;
    for (int y = 0; y < outH; ++y) {
        std::uint8_t* row = target + static_cast<std::size_t>(y) * outW;
        for (int x = 0; x < outW; ++x) {
            int sx = x;
            int sy = y;
            switch (orientation) {
                case Orientation::down:  // turned half way round
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case Orientation::right:  // shown turned a quarter clockwise
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case Orientation::left:  // shown turned a quarter counter-clockwise
                    sx = w - 1 - y;
                    sy = x;
                    break;
                case Orientation::up:
                    break;
            }
            row[x] = sample(image.pixels[static_cast<std::size_t>(sy) * image.stride + sx]);
        }
    }
}

// Each output pixel the rounded mean of a factor × factor block of read samples, so a
// video-range picture reduces exactly as its full-range expansion would. Each row of
// blocks is summed down its columns first, then across: one read and one addition per
// source pixel, in loops the compiler can vectorise (the sums never alias the pixels).
template <typename Sample>
void reduceInto(const GrayImage& image, int factor, int outW, int outH, std::uint8_t* target,
                Sample sample) {
    const int blockW = std::min(factor, image.width);
    const int blockH = std::min(factor, image.height);
    const unsigned area = static_cast<unsigned>(blockW * blockH);
    const std::size_t usedW = static_cast<std::size_t>(outW) * static_cast<std::size_t>(blockW);
    std::vector<std::uint32_t> columns(usedW);
    std::uint32_t* __restrict sums = columns.data();
    for (int y = 0; y < outH; ++y) {
        std::fill(columns.begin(), columns.end(), 0u);
        for (int dy = 0; dy < blockH; ++dy) {
            const std::uint8_t* __restrict src =
                image.pixels + static_cast<std::size_t>(y * factor + dy) * image.stride;
            for (std::size_t x = 0; x < usedW; ++x) {
                sums[x] += sample(src[x]);
            }
        }
        std::uint8_t* __restrict row = target + static_cast<std::size_t>(y) * outW;
        const std::uint32_t* block = sums;
        for (int x = 0; x < outW; ++x, block += blockW) {
            std::uint32_t sum = 0;
            for (int dx = 0; dx < blockW; ++dx) {
                sum += block[dx];
            }
            row[x] = static_cast<std::uint8_t>((sum + area / 2) / area);
        }
    }
}

#if defined(__SSE2__)
// Video-range samples expanded to full range, in 16-bit lanes holding 0..255: with
// d = min(max(v − 16, 0), 219), the expansion round(d × 255 / 219) is
// d + ((d + 3) × 10774 >> 16) for every d (checked against the table by the tests).
inline __m128i expandedLanes(__m128i v) {
    const __m128i d =
        _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(v, _mm_set1_epi16(16)), _mm_setzero_si128()),
                      _mm_set1_epi16(219));
    return _mm_add_epi16(
        d, _mm_mulhi_epu16(_mm_add_epi16(d, _mm_set1_epi16(3)), _mm_set1_epi16(10774)));
}

// The sums of horizontally adjacent pairs of 16 samples (8 lanes), expanded first when
// `expand`.
inline __m128i pairSums(__m128i bytes, bool expand) {
    const __m128i mask = _mm_set1_epi16(0x00ff);
    __m128i even = _mm_and_si128(bytes, mask);
    __m128i odd = _mm_srli_epi16(bytes, 8);
    if (expand) {
        even = expandedLanes(even);
        odd = expandedLanes(odd);
    }
    return _mm_add_epi16(even, odd);
}

// halveInto's first outputs of a row, 16 at a time; returns how many it made.
int halveRowSse2(const std::uint8_t* a, const std::uint8_t* b, int outW, std::uint8_t* row,
                 bool expand) {
    int x = 0;
    const __m128i two = _mm_set1_epi16(2);
    for (; x + 16 <= outW; x += 16) {
        const auto load = [](const std::uint8_t* p) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        };
        const __m128i low =
            _mm_add_epi16(pairSums(load(a + 2 * x), expand), pairSums(load(b + 2 * x), expand));
        const __m128i high = _mm_add_epi16(pairSums(load(a + 2 * x + 16), expand),
                                           pairSums(load(b + 2 * x + 16), expand));
        const __m128i means = _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(low, two), 2),
                                               _mm_srli_epi16(_mm_add_epi16(high, two), 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), means);
    }
    return x;
}
#endif

// reduceInto for a factor of 2, the common case (720p and 1080p frames): each output
// pixel from two source rows at once, 16 at a time where SSE2 is there (video range
// expanded in the vector lanes, not through the table). The same rounded means as
// reduceInto.
template <typename Sample>
void halveInto(const GrayImage& image, int outW, int outH, std::uint8_t* target, Sample sample) {
    for (int y = 0; y < outH; ++y) {
        const std::uint8_t* __restrict a =
            image.pixels + static_cast<std::size_t>(2 * y) * image.stride;
        const std::uint8_t* __restrict b = a + image.stride;
        std::uint8_t* __restrict row = target + static_cast<std::size_t>(y) * outW;
        int x = 0;
#if defined(__SSE2__)
        x = halveRowSse2(a, b, outW, row, std::is_same_v<Sample, Expanded>);
#endif
        for (; x < outW; ++x) {
            const unsigned sum = static_cast<unsigned>(sample(a[2 * x])) + sample(a[2 * x + 1]) +
                                 sample(b[2 * x]) + sample(b[2 * x + 1]);
            row[x] = static_cast<std::uint8_t>((sum + 2) / 4);
        }
    }
}

}  // namespace

OwnedGrayImage uprightImage(const GrayImage& image, Orientation orientation) {
    OwnedGrayImage out;
    if (orientation == Orientation::up || image.width <= 0 || image.height <= 0) {
        out.view = image;
        return out;
    }
    const bool swaps = common::swapsAxes(orientation);
    const int outW = swaps ? image.height : image.width;
    const int outH = swaps ? image.width : image.height;
    out.storage.resize(static_cast<std::size_t>(outW) * outH);
    if (image.videoRange) {
        turnInto(image, orientation, outW, outH, out.storage.data(), Expanded{});
    } else {
        turnInto(image, orientation, outW, outH, out.storage.data(), AsStored{});
    }
    out.view = GrayImage{out.storage.data(), outW, outH, outW};
    return out;
}

OwnedGrayImage reducedImage(const GrayImage& image, int factor) {
    OwnedGrayImage out;
    if (image.width <= 0 || image.height <= 0 || (factor <= 1 && !image.videoRange)) {
        out.view = image;
        return out;
    }
    factor = std::max(factor, 1);
    const int outW = std::max(1, image.width / factor);
    const int outH = std::max(1, image.height / factor);
    out.storage.resize(static_cast<std::size_t>(outW) * outH);
    if (factor == 2 && image.width >= 2 && image.height >= 2) {
        if (image.videoRange) {
            halveInto(image, outW, outH, out.storage.data(), Expanded{});
        } else {
            halveInto(image, outW, outH, out.storage.data(), AsStored{});
        }
    } else if (image.videoRange) {
        reduceInto(image, factor, outW, outH, out.storage.data(), Expanded{});
    } else {
        reduceInto(image, factor, outW, outH, out.storage.data(), AsStored{});
    }
    out.view = GrayImage{out.storage.data(), outW, outH, outW};
    return out;
}

GrayImage storedRegion(const GrayImage& image, Orientation orientation, const PixelRect& r) {
    PixelRect stored = r;
    switch (orientation) {
        case Orientation::up:
            break;
        case Orientation::down:
            stored.left = image.width - (r.left + r.width);
            stored.top = image.height - (r.top + r.height);
            break;
        case Orientation::right:
            stored = {r.top, image.height - (r.left + r.width), r.height, r.width};
            break;
        case Orientation::left:
            stored = {image.width - (r.top + r.height), r.left, r.height, r.width};
            break;
    }
    GrayImage view = image;
    view.pixels = image.pixels + static_cast<std::size_t>(stored.top) * image.stride + stored.left;
    view.width = stored.width;
    view.height = stored.height;
    return view;
}

OwnedGrayImage uprightReducedImage(const GrayImage& image, Orientation orientation, int factor) {
    // Reducing first keeps the turn cheap; the view chain ends in an owned copy whenever
    // any work was done.
    OwnedGrayImage reduced = reducedImage(image, factor);
    if (orientation == Orientation::up) {
        return reduced;
    }
    OwnedGrayImage turned = uprightImage(reduced.view, orientation);
    return turned;
}

}  // namespace engines::faces

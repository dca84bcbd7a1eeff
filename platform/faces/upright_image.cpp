#include "platform/faces/upright_image.h"

#include <algorithm>

#include "platform/video/range_expansion.h"

namespace platform::faces {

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

// reduceInto for a factor of 2, the common case (720p and 1080p frames): each output
// pixel from two source rows at once, in a loop the compiler vectorises for full-range
// pictures. The same rounded means as reduceInto.
template <typename Sample>
void halveInto(const GrayImage& image, int outW, int outH, std::uint8_t* target, Sample sample) {
    for (int y = 0; y < outH; ++y) {
        const std::uint8_t* __restrict a =
            image.pixels + static_cast<std::size_t>(2 * y) * image.stride;
        const std::uint8_t* __restrict b = a + image.stride;
        std::uint8_t* __restrict row = target + static_cast<std::size_t>(y) * outW;
        for (int x = 0; x < outW; ++x) {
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

}  // namespace platform::faces

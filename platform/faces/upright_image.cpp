#include "platform/faces/upright_image.h"

#include <algorithm>

namespace platform::faces {

using common::Orientation;

OwnedGrayImage uprightImage(const GrayImage& image, Orientation orientation) {
    OwnedGrayImage out;
    if (orientation == Orientation::up || image.width <= 0 || image.height <= 0) {
        out.view = image;
        return out;
    }
    const int w = image.width;
    const int h = image.height;
    const bool swaps = common::swapsAxes(orientation);
    const int outW = swaps ? h : w;
    const int outH = swaps ? w : h;
    out.storage.resize(static_cast<std::size_t>(outW) * outH);
    for (int y = 0; y < outH; ++y) {
        std::uint8_t* row = out.storage.data() + static_cast<std::size_t>(y) * outW;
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
            row[x] = image.pixels[static_cast<std::size_t>(sy) * image.stride + sx];
        }
    }
    out.view = GrayImage{out.storage.data(), outW, outH, outW};
    return out;
}

OwnedGrayImage reducedImage(const GrayImage& image, int factor) {
    OwnedGrayImage out;
    if (factor <= 1 || image.width <= 0 || image.height <= 0) {
        out.view = image;
        return out;
    }
    const int outW = std::max(1, image.width / factor);
    const int outH = std::max(1, image.height / factor);
    const int blockW = std::min(factor, image.width);
    const int blockH = std::min(factor, image.height);
    const unsigned area = static_cast<unsigned>(blockW * blockH);
    out.storage.resize(static_cast<std::size_t>(outW) * outH);
    std::vector<unsigned> sums(static_cast<std::size_t>(outW));
    for (int y = 0; y < outH; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (int dy = 0; dy < blockH; ++dy) {
            const std::uint8_t* src =
                image.pixels + static_cast<std::size_t>(y * factor + dy) * image.stride;
            for (int x = 0; x < outW; ++x) {
                const std::uint8_t* block = src + static_cast<std::size_t>(x) * factor;
                unsigned s = 0;
                for (int dx = 0; dx < blockW; ++dx) {
                    s += block[dx];
                }
                sums[static_cast<std::size_t>(x)] += s;
            }
        }
        std::uint8_t* row = out.storage.data() + static_cast<std::size_t>(y) * outW;
        for (int x = 0; x < outW; ++x) {
            row[x] =
                static_cast<std::uint8_t>((sums[static_cast<std::size_t>(x)] + area / 2) / area);
        }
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

// The frame is first resized in its stored orientation to the input size, with the
// axes swapped when it lies on its side, then turned upright while it is written out.
// Shrinking averages each output sample's block of luma and of chroma samples (an area
// filter, one pass over the planes) and converts only those averages to RGB with the
// frame's own matrix and range; the rare frame smaller than the input along an axis is
// converted and enlarged by libswscale's bilinear filter.
#include "platform/segmentation/frame_input.h"

#include <algorithm>

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform::segmentation {

StoredPoint storedPointOf(int x, int y, int storedWidth, int storedHeight,
                          common::Orientation orientation) {
    switch (orientation) {
        case common::Orientation::up:
            return {x, y};
        case common::Orientation::down:
            return {storedWidth - 1 - x, storedHeight - 1 - y};
        // Shown turned 90 degrees clockwise: the stored left column is the upright top row.
        case common::Orientation::right:
            return {y, storedHeight - 1 - x};
        // Shown turned 90 degrees counter-clockwise.
        case common::Orientation::left:
            return {storedWidth - 1 - y, x};
    }
    return {x, y};
}

namespace {

// Adds a row of samples to column sums: one plain loop that the compiler vectorises,
// once it knows that the two do not overlap.
template <typename Sum>
__attribute__((target_clones("avx2", "default"))) void addRow(const std::uint8_t* __restrict row,
                                                              Sum* __restrict sums, int count) {
    for (int i = 0; i < count; ++i)
        sums[i] += row[i];
}

struct Plane {
    const std::uint8_t* data;
    int stride, width, height;
};

// Buffers reused from frame to frame.
struct Scratch {
    std::vector<int> columns, rows;
    std::vector<std::uint16_t> shortSums;
    std::vector<std::uint32_t> longSums;
};

// The first source sample of each of `out` output samples over `in` source samples,
// and after them the end: out + 1 entries. Where the source has fewer samples than the
// output, each output sample takes the one it falls on.
void blockStarts(int in, int out, std::vector<int>& starts) {
    starts.resize(static_cast<std::size_t>(out) + 1);
    for (int i = 0; i <= out; ++i)
        starts[i] = static_cast<int>(std::int64_t{i} * in / out);
}

int blockEnd(const std::vector<int>& starts, int i) {
    return std::max(starts[i + 1], starts[i] + 1);
}

// Sums each block of rows of `plane` by column, then each block of those sums, into
// width x height means.
template <typename Sum>
void averageBlocks(const Plane& plane, int width, int height, float* means, Scratch& scratch,
                   std::vector<Sum>& columnSums) {
    columnSums.resize(static_cast<std::size_t>(plane.width));
    Sum* sums = columnSums.data();
    for (int oy = 0; oy < height; ++oy) {
        const int y0 = scratch.rows[oy];
        const int y1 = blockEnd(scratch.rows, oy);
        std::copy_n(plane.data + static_cast<std::size_t>(y0) * plane.stride, plane.width, sums);
        for (int y = y0 + 1; y < y1; ++y)
            addRow(plane.data + static_cast<std::size_t>(y) * plane.stride, sums, plane.width);
        float* row = means + static_cast<std::size_t>(oy) * width;
        for (int ox = 0; ox < width; ++ox) {
            const int x0 = scratch.columns[ox];
            const int x1 = blockEnd(scratch.columns, ox);
            std::uint32_t sum = 0;
            for (int x = x0; x < x1; ++x)
                sum += sums[x];
            row[ox] = static_cast<float>(sum) / static_cast<float>((x1 - x0) * (y1 - y0));
        }
    }
}

// Area-averages `plane` into width x height means.
void averagePlane(const Plane& plane, int width, int height, float* means, Scratch& scratch) {
    blockStarts(plane.width, width, scratch.columns);
    blockStarts(plane.height, height, scratch.rows);
    // Sixteen-bit column sums, twice as many to a vector, hold blocks of up to 257 rows.
    const int tallest = (plane.height + height - 1) / height;
    if (tallest <= 257) {
        averageBlocks(plane, width, height, means, scratch, scratch.shortSums);
    } else {
        averageBlocks(plane, width, height, means, scratch, scratch.longSums);
    }
}

// Luma and chroma weights of each matrix: Kr and Kb.
struct Weights {
    float kr, kb;
};

Weights weightsOf(video::YuvMatrix matrix) {
    switch (matrix) {
        case video::YuvMatrix::bt601:
            return {0.299f, 0.114f};
        case video::YuvMatrix::bt709:
            return {0.2126f, 0.0722f};
        case video::YuvMatrix::fcc:
            return {0.30f, 0.11f};
        case video::YuvMatrix::smpte240m:
            return {0.212f, 0.087f};
        case video::YuvMatrix::bt2020:
            return {0.2627f, 0.0593f};
    }
    return {0.299f, 0.114f};
}

int swsColorspaceOf(video::YuvMatrix matrix) {
    switch (matrix) {
        case video::YuvMatrix::bt601:
            return SWS_CS_ITU601;
        case video::YuvMatrix::bt709:
            return SWS_CS_ITU709;
        case video::YuvMatrix::fcc:
            return SWS_CS_FCC;
        case video::YuvMatrix::smpte240m:
            return SWS_CS_SMPTE240M;
        case video::YuvMatrix::bt2020:
            return SWS_CS_BT2020;
    }
    return SWS_CS_ITU601;
}

// Y'CbCr samples (8-bit, video or full range) to R'G'B' in [0, 1].
class YuvToRgb {
  public:
    YuvToRgb(video::YuvMatrix matrix, bool fullRange) {
        Weights w = weightsOf(matrix);
        float kg = 1.0f - w.kr - w.kb;
        lumaOffset_ = fullRange ? 0.0f : 16.0f;
        lumaScale_ = 1.0f / (fullRange ? 255.0f : 219.0f);
        float chromaScale = 1.0f / (fullRange ? 255.0f : 224.0f);
        redFromCr_ = 2.0f * (1.0f - w.kr) * chromaScale;
        blueFromCb_ = 2.0f * (1.0f - w.kb) * chromaScale;
        greenFromCb_ = 2.0f * w.kb * (1.0f - w.kb) / kg * chromaScale;
        greenFromCr_ = 2.0f * w.kr * (1.0f - w.kr) / kg * chromaScale;
    }

    void convert(float y, float cb, float cr, float* rgb) const {
        float luma = (y - lumaOffset_) * lumaScale_;
        cb -= 128.0f;
        cr -= 128.0f;
        rgb[0] = std::clamp(luma + redFromCr_ * cr, 0.0f, 1.0f);
        rgb[1] = std::clamp(luma - greenFromCb_ * cb - greenFromCr_ * cr, 0.0f, 1.0f);
        rgb[2] = std::clamp(luma + blueFromCb_ * cb, 0.0f, 1.0f);
    }

  private:
    float lumaOffset_, lumaScale_;
    float redFromCr_, blueFromCb_, greenFromCb_, greenFromCr_;
};

}  // namespace

struct FrameInput::Context {
    SwsContext* sws = nullptr;  // reused while the frame size stays the same
    std::vector<float> luma, blue, red;
    std::vector<std::uint8_t> rgb;
    std::vector<float> stored;  // the resized picture, RGB, in its stored orientation
    Scratch scratch;
    ~Context() { sws_freeContext(sws); }
};

FrameInput::FrameInput(int inputWidth, int inputHeight)
    : width_(inputWidth), height_(inputHeight), context_(std::make_unique<Context>()) {}
FrameInput::~FrameInput() = default;

bool FrameInput::prepare(const video::Frame& frame, common::Orientation orientation,
                         std::span<float> out) {
    const bool yuv420 = frame.format == video::PixelFormat::yuv420AnyRange ||
                        frame.format == video::PixelFormat::yuv420FullRange;
    if (!frame.hasImage || !yuv420 || frame.width <= 0 || frame.height <= 0 ||
        out.size() != static_cast<std::size_t>(width_) * height_ * 3) {
        return false;
    }
    const Plane planes[3] = {
        {frame.planes[0], frame.strides[0], frame.width, frame.height},
        {frame.planes[1], frame.strides[1], (frame.width + 1) / 2, (frame.height + 1) / 2},
        {frame.planes[2], frame.strides[2], (frame.width + 1) / 2, (frame.height + 1) / 2},
    };
    for (const Plane& p : planes) {
        if (!p.data || p.stride < p.width)
            return false;
    }
    const bool fullRange = frame.format == video::PixelFormat::yuv420FullRange || frame.fullRange;
    const bool sideways = common::swapsAxes(orientation);
    const int storedW = sideways ? height_ : width_;
    const int storedH = sideways ? width_ : height_;
    const std::size_t samples = static_cast<std::size_t>(storedW) * storedH;
    Context& c = *context_;
    c.stored.resize(samples * 3);

    if (frame.width >= storedW && frame.height >= storedH) {
        c.luma.resize(samples);
        c.blue.resize(samples);
        c.red.resize(samples);
        averagePlane(planes[0], storedW, storedH, c.luma.data(), c.scratch);
        averagePlane(planes[1], storedW, storedH, c.blue.data(), c.scratch);
        averagePlane(planes[2], storedW, storedH, c.red.data(), c.scratch);
        const YuvToRgb toRgb(frame.matrix, fullRange);
        for (std::size_t i = 0; i < samples; ++i)
            toRgb.convert(c.luma[i], c.blue[i], c.red[i], &c.stored[3 * i]);
    } else {
        c.sws = sws_getCachedContext(c.sws, frame.width, frame.height, AV_PIX_FMT_YUV420P, storedW,
                                     storedH, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr,
                                     nullptr);
        if (!c.sws)
            return false;
        const int* coefficients = sws_getCoefficients(swsColorspaceOf(frame.matrix));
        sws_setColorspaceDetails(c.sws, coefficients, fullRange ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        c.rgb.resize(samples * 3);
        const std::uint8_t* srcPlanes[4] = {planes[0].data, planes[1].data, planes[2].data,
                                            nullptr};
        int srcStrides[4] = {planes[0].stride, planes[1].stride, planes[2].stride, 0};
        std::uint8_t* dstPlanes[4] = {c.rgb.data(), nullptr, nullptr, nullptr};
        int dstStrides[4] = {storedW * 3, 0, 0, 0};
        if (sws_scale(c.sws, srcPlanes, srcStrides, 0, frame.height, dstPlanes, dstStrides) !=
            storedH) {
            return false;
        }
        constexpr float kUnit = 1.0f / 255.0f;
        for (std::size_t i = 0; i < samples * 3; ++i)
            c.stored[i] = c.rgb[i] * kUnit;
    }

    // The upright picture walks the stored one along two fixed steps.
    const StoredPoint origin = storedPointOf(0, 0, storedW, storedH, orientation);
    const StoredPoint right = storedPointOf(1, 0, storedW, storedH, orientation);
    const StoredPoint down = storedPointOf(0, 1, storedW, storedH, orientation);
    const std::ptrdiff_t start = std::ptrdiff_t{origin.y} * storedW + origin.x;
    const std::ptrdiff_t stepX = std::ptrdiff_t{right.y - origin.y} * storedW + right.x - origin.x;
    const std::ptrdiff_t stepY = std::ptrdiff_t{down.y - origin.y} * storedW + down.x - origin.x;
    float* dst = out.data();
    for (int y = 0; y < height_; ++y) {
        std::ptrdiff_t at = start + y * stepY;
        for (int x = 0; x < width_; ++x, at += stepX) {
            const float* px = c.stored.data() + 3 * at;
            *dst++ = px[0];
            *dst++ = px[1];
            *dst++ = px[2];
        }
    }
    return true;
}

}  // namespace platform::segmentation

// The frame is first resized in its stored orientation to the input size, with the
// axes swapped when it lies on its side, then turned upright while it is written out
// (an upright frame is resized straight into the input). Shrinking averages each output
// sample's block of luma and of chroma samples (an area filter, one pass over the
// planes, a row of output at a time) and converts only those averages to RGB with the
// frame's own matrix and range; the rare frame smaller than the input along an axis is
// converted and enlarged by libswscale's bilinear filter.
#include "engines/segmentation/image/frame_input.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

extern "C" {
#include <libswscale/swscale.h>
}

namespace engines::segmentation {

namespace video = platform::video;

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
// (Clang cannot clone a template per target: its builds, the thread checks, run the plain
// loop.)
#if defined(__clang__)
#define ROW_CLONES
#else
#define ROW_CLONES __attribute__((target_clones("avx2", "default")))
#endif
template <typename Sum>
ROW_CLONES void addRow(const std::uint8_t* __restrict row, Sum* __restrict sums, int count) {
    for (int i = 0; i < count; ++i)
        sums[i] += row[i];
}

struct Plane {
    const std::uint8_t* data;
    int stride, width, height;
};

// The first source sample of each of `out` output samples over `in` source samples,
// and after them the end: out + 1 entries. Where the source has fewer samples than the
// output, each output sample takes the one it falls on.
void blockStarts(int in, int out, std::vector<int>& starts) {
    starts.resize(static_cast<std::size_t>(out) + 1);
    for (int i = 0; i <= out; ++i)
        starts[i] = static_cast<int>(std::int64_t{i} * in / out);
}

// Running totals of `count` column sums, from totals[0] = 0 as the caller set it:
// totals[x + 1] = sums[0] + ... + sums[x], in 32 bits (wrapping). The scalar loop is one add after
// another; eight at a time with AVX2 it is a few shifts and adds.
template <typename Sum>
void runningTotals(const Sum* sums, std::uint32_t* totals, int count, int from = 0) {
    std::uint32_t total = totals[from];
    for (int x = from; x < count; ++x) {
        total += sums[x];
        totals[x + 1] = total;
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void runningTotalsAvx2(const std::uint16_t* sums,
                                                       std::uint32_t* totals, int count) {
    __m256i carry = _mm256_setzero_si256();
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        __m256i v =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + x)));
        // Totals within each half of four...
        v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
        v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
        // ...the lower half's total added to the upper half, and what came before.
        const __m256i lower = _mm256_shuffle_epi32(_mm256_permute2x128_si256(v, v, 0x08), 0xFF);
        v = _mm256_add_epi32(_mm256_add_epi32(v, lower), carry);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(totals + x + 1), v);
        carry = _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7));
    }
    runningTotals(sums, totals, count, x);
}
#endif

// The end of block i: the next block's start, or one sample on where the source has
// fewer samples than the output.
int blockEnd(const std::vector<int>& starts, int i) {
    return std::max(starts[i + 1], starts[i] + 1);
}

// Shrinks one plane to width x height means, a row of means at a time: each output row
// sums its block of source rows by column, then each block of those column sums, read
// as the difference of two running totals (no branch per block), times the block's
// reciprocal area.
class PlaneShrinker {
  public:
    void start(const Plane& plane, int width, int height) {
        plane_ = plane;
        blockStarts(plane.width, width, columns_);
        blockStarts(plane.height, height, rows_);
        columnEnds_.resize(static_cast<std::size_t>(width));
        reciprocalWidths_.resize(static_cast<std::size_t>(width));
        for (int ox = 0; ox < width; ++ox) {
            columnEnds_[ox] = blockEnd(columns_, ox);
            reciprocalWidths_[ox] = 1.0f / static_cast<float>(columnEnds_[ox] - columns_[ox]);
        }
        // Sixteen-bit column sums, twice as many to a vector, hold blocks of up to 257 rows.
        const int tallest = (plane.height + height - 1) / height;
        narrow_ = tallest <= 257;
        if (narrow_) {
            shortSums_.resize(static_cast<std::size_t>(plane.width));
        } else {
            longSums_.resize(static_cast<std::size_t>(plane.width));
        }
        totals_.resize(static_cast<std::size_t>(plane.width) + 1);
#if defined(__x86_64__)
        avx2_ = __builtin_cpu_supports("avx2");
#endif
    }

    void row(int oy, float* means) {
        if (narrow_) {
            rowOf(oy, shortSums_, means);
        } else {
            rowOf(oy, longSums_, means);
        }
    }

  private:
    // Sixteen-bit sums have a vector path; 32-bit ones, for the rare tall blocks, do not.
    void totalsOf(const std::uint16_t* sums, std::uint32_t* totals, int count) const {
#if defined(__x86_64__)
        if (avx2_) {
            runningTotalsAvx2(sums, totals, count);
            return;
        }
#endif
        runningTotals(sums, totals, count);
    }
    void totalsOf(const std::uint32_t* sums, std::uint32_t* totals, int count) const {
        runningTotals(sums, totals, count);
    }

    template <typename Sum>
    void rowOf(int oy, std::vector<Sum>& columnSums, float* means) {
        const int y0 = rows_[oy], y1 = blockEnd(rows_, oy);
        Sum* sums = columnSums.data();
        const int width = plane_.width;
        std::fill_n(sums, width, Sum{0});
        for (int y = y0; y < y1; ++y)
            addRow(plane_.data + static_cast<std::size_t>(y) * plane_.stride, sums, width);
        // Running totals in 32 bits: a block's difference is exact even where the totals
        // wrap, as long as the block's own sum fits.
        std::uint32_t* totals = totals_.data();
        totals[0] = 0;
        totalsOf(sums, totals, width);
        const float reciprocalHeight = 1.0f / static_cast<float>(y1 - y0);
        const int outWidth = static_cast<int>(reciprocalWidths_.size());
        for (int ox = 0; ox < outWidth; ++ox) {
            const std::uint32_t sum = totals[columnEnds_[ox]] - totals[columns_[ox]];
            means[ox] = static_cast<float>(sum) * (reciprocalWidths_[ox] * reciprocalHeight);
        }
    }

    Plane plane_{};
    std::vector<int> columns_, columnEnds_, rows_;
    std::vector<float> reciprocalWidths_;
    bool narrow_ = true;
    bool avx2_ = false;
    std::vector<std::uint16_t> shortSums_;
    std::vector<std::uint32_t> longSums_;
    std::vector<std::uint32_t> totals_;
};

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

    // A row of samples to interleaved RGB: one plain loop that the compiler vectorises.
    void convertRow(const float* __restrict y, const float* __restrict cb,
                    const float* __restrict cr, int count, float* __restrict rgb) const {
        for (int i = 0; i < count; ++i)
            convert(y[i], cb[i], cr[i], rgb + 3 * i);
    }

    void convert(float y, float cb, float cr, float* rgb) const {
        float luma = (y - lumaOffset_) * lumaScale_;
        cb -= 128.0f;
        cr -= 128.0f;
        rgb[0] = unit(luma + redFromCr_ * cr);
        rgb[1] = unit(luma - greenFromCb_ * cb - greenFromCr_ * cr);
        rgb[2] = unit(luma + blueFromCb_ * cb);
    }

  private:
    // Limited to [0, 1] with a minimum and a maximum, which vectorise (a clamp's
    // comparisons become branches).
    static float unit(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

    float lumaOffset_, lumaScale_;
    float redFromCr_, blueFromCb_, greenFromCb_, greenFromCr_;
};

}  // namespace

struct FrameInput::Context {
    SwsContext* sws = nullptr;           // reused while the frame size stays the same
    std::vector<float> luma, blue, red;  // one row of means each
    std::vector<std::uint8_t> rgb;
    std::vector<float> stored;  // the resized picture, RGB, in its stored orientation
    PlaneShrinker shrinkers[3];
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
    // An upright frame is written straight into `out`; any other is resized in its
    // stored orientation first, then turned.
    const bool upright = orientation == common::Orientation::up;
    if (!upright)
        c.stored.resize(samples * 3);
    float* const stored = upright ? out.data() : c.stored.data();

    if (frame.width >= storedW && frame.height >= storedH) {
        c.luma.resize(static_cast<std::size_t>(storedW));
        c.blue.resize(static_cast<std::size_t>(storedW));
        c.red.resize(static_cast<std::size_t>(storedW));
        for (int i = 0; i < 3; ++i)
            c.shrinkers[i].start(planes[i], storedW, storedH);
        const YuvToRgb toRgb(frame.matrix, fullRange);
        for (int oy = 0; oy < storedH; ++oy) {
            c.shrinkers[0].row(oy, c.luma.data());
            c.shrinkers[1].row(oy, c.blue.data());
            c.shrinkers[2].row(oy, c.red.data());
            toRgb.convertRow(c.luma.data(), c.blue.data(), c.red.data(), storedW,
                             stored + static_cast<std::size_t>(oy) * storedW * 3);
        }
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
            stored[i] = c.rgb[i] * kUnit;
    }
    if (upright)
        return true;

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

}  // namespace engines::segmentation

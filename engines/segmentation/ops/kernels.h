// The network's dominant computations as kernels of our own, for processors with AVX2
// and FMA: pointwise (1 x 1) convolutions and other products as a matrix product with
// the accumulators held in registers, depthwise convolutions, and the elementwise,
// pooling and resampling steps between them. Tensors are float32, NHWC, channels
// innermost and contiguous. Only call a kernel when kernelsSupported() says so.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace engines::segmentation::ops {

// Whether this processor runs the kernels below (AVX2 and FMA), checked at run time.
bool kernelsSupported();
// Whether the kernels are the faster choice here: they run, and the processor lacks
// AVX-512, with which XNNPACK's own 512-bit kernels do twice the work per instruction
// (measured: XNNPACK faster there by about a fifth over the whole network).
bool kernelsPreferred();

// What happens to a computed value before it is stored: clamped to [min, max], then,
// when `hardSwish`, x * min(max(x + 3, 0), 6) / 6. The convolutions, the matrix
// product and scaleChannels (not the other kernels) then add `residual`, when set, and
// clamp the sum to
// [sumMin, sumMax]: `residual` holds a value for every output value, laid out as the
// output from the pointer the kernel writes to on.
struct Epilogue {
    float min = -std::numeric_limits<float>::infinity();
    float max = std::numeric_limits<float>::infinity();
    bool hardSwish = false;
    const float* residual = nullptr;
    float sumMin = -std::numeric_limits<float>::infinity();
    float sumMax = std::numeric_limits<float>::infinity();
};

// The right-hand side of a matrix product, `columns` x `depth` weights with one bias per
// column, repacked into panels of 16 (or, for the last few columns, 8) columns so that
// a panel's row for one step of the depth is one or two vector loads.
class PackedWeights {
  public:
    PackedWeights() = default;
    // `weights` holds `columns` rows of `depth` values (output channel major, as the
    // model stores a 1 x 1 convolution's filter); `bias` holds `columns` values or is
    // empty for none.
    PackedWeights(std::span<const float> weights, std::span<const float> bias, int columns,
                  int depth);

    int columns() const { return columns_; }
    int depth() const { return depth_; }

    struct Panel {
        std::size_t offset;  // into data(): the panel's biases, then its rows
        int firstColumn;
        int width;  // 8 or 16: the floats in one of its rows
        int valid;  // the columns that exist, at most width
    };
    std::span<const Panel> panels() const { return panels_; }
    const float* data() const { return data_.data(); }

  private:
    int columns_ = 0;
    int depth_ = 0;
    std::vector<Panel> panels_;
    std::vector<float> data_;
};

// c[r][j] = epilogue(bias[j] + sum over d of a[r][d] * w[j][d]) for `rows` rows; a row
// of `a` starts every `aStride` floats and one of `c` every `cStride` floats.
void matrixProduct(const float* a, std::size_t rows, std::size_t aStride, const PackedWeights& w,
                   float* c, std::size_t cStride, const Epilogue& epilogue);

// A depthwise convolution with a multiplier of 1: every channel filtered on its own.
struct DepthwiseShape {
    int inHeight = 0, inWidth = 0, channels = 0;
    int outHeight = 0, outWidth = 0;
    int kernelHeight = 0, kernelWidth = 0;
    int strideH = 1, strideW = 1;
    int dilationH = 1, dilationW = 1;
    int padTop = 0, padLeft = 0;  // samples outside the picture count as absent
};
// `weights` is [kernelHeight][kernelWidth][channels], `bias` [channels] or null.
void depthwiseConvolution(const float* in, const float* weights, const float* bias, float* out,
                          const DepthwiseShape& shape, const Epilogue& epilogue);

// The windows of pixels [firstPixel, firstPixel + pixels) of one output row of a
// convolution over an inHeight x inWidth x channels picture, gathered for
// matrixProduct: row i of `rows` holds the kernelHeight x kernelWidth x channels samples
// under output pixel (outRow, firstPixel + i), zeros outside the picture. The shape is
// a DepthwiseShape's, with `channels` the input's.
void gatherWindows(const float* in, const DepthwiseShape& shape, int outRow, int firstPixel,
                   int pixels, float* rows);

// One output row of a convolution: out[ox][j] = epilogue(bias[j] + the window under
// (outRow, ox) times filter j), for the filters packed in `w` ([Cout][KH][KW][Cin] rows,
// depth KH * KW * Cin) and pixels `outStride` floats apart. Windows inside the picture
// are read in place; the others are gathered into `scratch` (outWidth x depth floats).
void convolutionRow(const float* in, const DepthwiseShape& shape, int outRow,
                    const PackedWeights& w, float* out, std::size_t outStride, float* scratch,
                    const Epilogue& epilogue);

// out[i] = epilogue(in[i]) over `count` values (a clamp, a hard swish or both).
void applyEpilogue(const float* in, float* out, std::size_t count, const Epilogue& epilogue);
// out[i] = 1 / (1 + exp(-in[i])).
void logistic(const float* in, float* out, std::size_t count);
// out[i] = epilogue(a[i] + b[i]) and epilogue(a[i] * b[i]).
void add(const float* a, const float* b, float* out, std::size_t count, const Epilogue& epilogue);
void multiply(const float* a, const float* b, float* out, std::size_t count,
              const Epilogue& epilogue);
// out[p][c] = epilogue(in[p][c] * scale[c]) for `pixels` pixels of `channels` channels.
void scaleChannels(const float* in, const float* scale, float* out, std::size_t pixels,
                   std::size_t channels, const Epilogue& epilogue);
// out[c] = epilogue(mean over the pixels of in[p][c]).
void meanOfPixels(const float* in, float* out, std::size_t pixels, std::size_t channels,
                  const Epilogue& epilogue);

// Bilinear resampling of an inHeight x inWidth x channels picture: output sample (y, x)
// reads the input at (sourceY, sourceX) = (y * scaleY, x * scaleX), or
// ((y + 0.5) * scaleY - 0.5, ...) with `halfPixelCenters`; the two neighbours along
// each axis are clamped to the picture.
struct ResizeShape {
    int inHeight = 0, inWidth = 0, channels = 0;
    int outHeight = 0, outWidth = 0;
    float scaleY = 1, scaleX = 1;
    bool halfPixelCenters = false;
};
void resizeBilinear(const float* in, float* out, const ResizeShape& shape);

}  // namespace engines::segmentation::ops

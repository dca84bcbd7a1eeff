// Person segmentation of decoded video frames: one 8-bit mask of the people in the
// upright picture per frame, and the resampling of such a mask to another size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/orientation.h"
#include "platform/failure.h"
#include "platform/video/video_asset.h"

namespace platform::segmentation {

enum class Quality { balanced, accurate };

// A one-component 8-bit mask: 0 background .. 255 person.
struct MaskView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;

    // Whether the view holds a picture to read: samples, a size, rows that fit.
    bool holdsPicture() const { return data && width > 0 && height > 0 && bytesPerRow >= width; }
};

// The pixel format of the frames that a segmenter prepares: 8-bit 4:2:0 planes in the
// range they were decoded in.
inline constexpr video::PixelFormat kSegmenterFrameFormat = video::PixelFormat::yuv420AnyRange;

// Segmentation in two steps, so that the next frame can be made ready while the
// network works on this one: prepare() turns a decoded frame into a network input
// that the caller owns, segment() runs the network on such an input. prepare() may run
// on one thread while segment() runs on another, each on its own input; each of the
// two is called from one thread at a time.
class PersonSegmenter {
  public:
    virtual ~PersonSegmenter() = default;
    // The number of values in a network input.
    virtual std::size_t inputSize() const = 0;
    // Fills `input` (inputSize() values) from `frame` turned upright by `orientation`.
    // False when the frame cannot be used.
    virtual bool prepare(const video::Frame& frame, common::Orientation orientation,
                         std::span<float> input) = 0;
    // The mask of the people in a prepared input, or nullopt when segmentation failed.
    // The mask stays valid until the next call.
    virtual std::optional<MaskView> segment(std::span<const float> input) = 0;
};

// The model file name for `quality`.
const char* modelFileName(Quality quality);

// The network segmenter for `quality`, with its model found beside the executable; on
// failure, why the model is missing or unreadable.
Result<std::unique_ptr<PersonSegmenter>> makePersonSegmenter(Quality quality);

// High-quality resampling of an 8-bit mask, each axis on its own.
class MaskScaler {
  public:
    MaskScaler();
    ~MaskScaler();
    MaskScaler(const MaskScaler&) = delete;
    MaskScaler& operator=(const MaskScaler&) = delete;

    // Fills `width` x `height` bytes at `destination` (rows of `width` bytes) with
    // `source` stretched to that size. Returns false on failure.
    bool scale(const MaskView& source, std::uint8_t* destination, int width, int height);

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace platform::segmentation

// Person segmentation of decoded video frames: one 8-bit mask of the people in the
// upright picture per frame, and the resampling of such a mask to another size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/orientation.h"
#include "platform/video/video_asset.h"

namespace platform::segmentation {

enum class Quality { balanced, accurate };

// A one-component 8-bit mask: 0 background .. 255 person.
struct MaskView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
};

class PersonSegmenter {
  public:
    virtual ~PersonSegmenter() = default;
    // The mask of the people in `frame` turned upright by `orientation`, or nullopt
    // when segmentation failed. The mask stays valid until the next call.
    virtual std::optional<MaskView> segment(const video::Frame& frame,
                                            common::Orientation orientation) = 0;
};

// The model file name for `quality`.
const char* modelFileName(Quality quality);

// The network segmenter for `quality`, with its model found beside the executable.
// Returns null and sets `error` to the reason when the model is missing or unreadable.
std::unique_ptr<PersonSegmenter> makePersonSegmenter(Quality quality, std::string& error);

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

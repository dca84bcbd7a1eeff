// A VideoAsset whose track and frames a test describes, for the tools' unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/video_asset.h"

namespace platform::video {

struct FakeFrame {
    double presentationSeconds = 0;
    bool hasImage = true;
    int width = 0;   // 0: the track's natural width (16 without a track)
    int height = 0;  // 0: the track's natural height (16 without a track)
    // Every sample of every plane (for bgra: B = G = R = value, A = 255) ...
    std::uint8_t value = 0;
    // ... unless given here: plane 0 row after row without padding (width * 4 bytes a
    // row for bgra, width for luma); chroma planes then hold 128.
    std::vector<std::uint8_t> plane0;
    // The range reported to a yuv420AnyRange reader (the samples are given as they are).
    bool fullRange = true;
    // No other picture refers to this one: a reader given a SkipQuery asks about it (with
    // the time of the frame before it in the list) and skips it when allowed.
    bool unreferenced = false;
};

// What the code under test asked of the fake; shared with the readers it started.
struct FakeVideoLog {
    std::vector<PixelFormat> startedFormats;  // one entry per startReading call
    std::size_t framesDelivered = 0;          // frames returned by next(), all readers
    std::size_t nextCalls = 0;                // calls of next(), all readers
    std::size_t framesSkipped = 0;            // skipped frames delivered, all readers
};

class FakeVideoAsset final : public VideoAsset {
  public:
    double duration = std::numeric_limits<double>::quiet_NaN();
    std::optional<TrackInfo> track = TrackInfo{};
    std::vector<FakeFrame> frames;
    // startReading fails with this description (which may be empty).
    std::optional<std::string> startFailure;
    // next() fails (nullopt, failure() set) once this many frames were delivered.
    std::optional<std::size_t> readFailureAfter;
    std::string readFailureDescription;  // the description of that failure
    // A reader that has skipped a frame ends with skippingFailed() once this many frames
    // were delivered.
    std::optional<std::size_t> skippingFailsAfter;

    std::shared_ptr<FakeVideoLog> log = std::make_shared<FakeVideoLog>();

    double durationSeconds() const override { return duration; }
    std::optional<TrackInfo> firstVideoTrack() const override { return track; }
    // Readers copy the asset's description: changing the asset afterwards does not
    // change a reader already started.
    using VideoAsset::startReading;
    Result<std::unique_ptr<FrameReader>> startReading(PixelFormat format,
                                                      SkipQuery skippable) override;
};

}  // namespace platform::video

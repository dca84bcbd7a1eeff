#include "platform/video/fake_video_asset.h"

#include <algorithm>
#include <limits>

namespace platform::video {

namespace {

class FakeFrameReader final : public FrameReader {
  public:
    FakeFrameReader(const FakeVideoAsset& asset, PixelFormat format, SkipQuery skippable)
        : frames_(asset.frames),
          readFailureAfter_(asset.readFailureAfter),
          readFailureDescription_(asset.readFailureDescription),
          skippingFailsAfter_(asset.skippingFailsAfter),
          skippable_(std::move(skippable)),
          format_(format),
          defaultWidth_(asset.track ? asset.track->naturalWidth : 16),
          defaultHeight_(asset.track ? asset.track->naturalHeight : 16),
          log_(asset.log) {}

    std::optional<Frame> next() override {
        ++log_->nextCalls;
        if (failed_) {
            return std::nullopt;
        }
        if (skippedAny_ && skippingFailsAfter_ && delivered_ >= *skippingFailsAfter_) {
            skippingFailed_ = true;
            return std::nullopt;
        }
        if (readFailureAfter_ && delivered_ >= *readFailureAfter_) {
            failed_ = true;
            return std::nullopt;
        }
        if (delivered_ >= frames_.size()) {
            return std::nullopt;
        }
        const double previous = delivered_ > 0 ? frames_[delivered_ - 1].presentationSeconds
                                               : -std::numeric_limits<double>::infinity();
        const FakeFrame& wanted = frames_[delivered_++];
        ++log_->framesDelivered;
        Frame frame;
        frame.presentationSeconds = wanted.presentationSeconds;
        if (wanted.unreferenced && skippable_ && skippable_(wanted.presentationSeconds, previous)) {
            skippedAny_ = true;
            ++log_->framesSkipped;
            frame.skipped = true;
            return frame;
        }
        frame.format = format_;
        frame.hasImage = wanted.hasImage;
        if (!wanted.hasImage) {
            return frame;
        }
        frame.width = wanted.width > 0 ? wanted.width : std::max(defaultWidth_, 1);
        frame.height = wanted.height > 0 ? wanted.height : std::max(defaultHeight_, 1);
        frame.fullRange = format_ != PixelFormat::yuv420AnyRange || wanted.fullRange;
        fill(wanted, frame);
        return frame;
    }

    std::optional<Failure> failure() const override {
        return failed_ ? std::optional<Failure>(Failure{readFailureDescription_}) : std::nullopt;
    }
    bool skippingFailed() const override { return skippingFailed_; }

  private:
    // Refills the reused planes, so a frame kept past the next call shows other bytes.
    void fill(const FakeFrame& wanted, Frame& frame) {
        const std::size_t width = static_cast<std::size_t>(frame.width);
        const std::size_t height = static_cast<std::size_t>(frame.height);
        const bool bgra = format_ == PixelFormat::bgra;
        const std::size_t stride0 = bgra ? width * 4 : width;
        const std::size_t chromaWidth = (width + 1) / 2;
        const std::size_t chromaHeight = (height + 1) / 2;
        const std::size_t sizes[3] = {stride0 * height, bgra ? 0 : chromaWidth * chromaHeight,
                                      bgra ? 0 : chromaWidth * chromaHeight};
        const std::uint8_t chromaValue = wanted.plane0.empty() ? wanted.value : 128;
        for (int i = 0; i < 3; ++i) {
            planes_[i].assign(sizes[i], i == 0 ? wanted.value : chromaValue);
        }
        if (!wanted.plane0.empty()) {
            std::copy_n(wanted.plane0.begin(), std::min(wanted.plane0.size(), sizes[0]),
                        planes_[0].begin());
        } else if (bgra) {
            for (std::size_t i = 3; i < sizes[0]; i += 4) {
                planes_[0][i] = 255;
            }
        }
        frame.planes[0] = planes_[0].data();
        frame.strides[0] = static_cast<int>(stride0);
        if (!bgra) {
            frame.planes[1] = planes_[1].data();
            frame.planes[2] = planes_[2].data();
            frame.strides[1] = frame.strides[2] = static_cast<int>(chromaWidth);
        }
    }

    const std::vector<FakeFrame> frames_;
    const std::optional<std::size_t> readFailureAfter_;
    const std::string readFailureDescription_;
    const std::optional<std::size_t> skippingFailsAfter_;
    const SkipQuery skippable_;
    const PixelFormat format_;
    const int defaultWidth_;
    const int defaultHeight_;
    const std::shared_ptr<FakeVideoLog> log_;
    std::size_t delivered_ = 0;
    bool failed_ = false;
    bool skippedAny_ = false;
    bool skippingFailed_ = false;
    std::vector<std::uint8_t> planes_[3];
};

}  // namespace

Result<std::unique_ptr<FrameReader>> FakeVideoAsset::startReading(PixelFormat format,
                                                                  SkipQuery skippable) {
    log->startedFormats.push_back(format);
    if (startFailure) {
        return Failure{*startFailure};
    }
    return std::make_unique<FakeFrameReader>(*this, format, std::move(skippable));
}

}  // namespace platform::video

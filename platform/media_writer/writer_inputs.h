// The writer's video and sound inputs and its pixel-buffer adaptor: what an append checks
// before it queues a sample for the writer's stages (WriterCore). Appends come from the
// capture side, on any thread; they never wait for a stage.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/media_writer/asset_writer.h"

namespace platform::media_writer {

struct WriterCore;

// `t` relative to a session start, in nanoseconds.
std::int64_t nanosecondsSince(MediaTime t, std::int64_t startNs);

class FfmpegInput final : public WriterInput {
  public:
    FfmpegInput(std::weak_ptr<WriterCore> core, MediaType type)
        : core_(std::move(core)), type_(type) {}
    MediaType mediaType() const override { return type_; }
    bool isReadyForMoreMediaData() const override;
    void markAsFinished() override { finished_ = true; }
    bool appendSampleBuffer(const SampleBufferPtr& sample) override;
    bool finished() const { return finished_; }

    VideoSettings video;  // set for a video input
    AudioSettings audio;  // set for a sound input

  private:
    std::weak_ptr<WriterCore> core_;
    MediaType type_;
    std::atomic<bool> finished_{false};
};

class FfmpegAdaptor final : public PixelBufferAdaptor {
  public:
    explicit FfmpegAdaptor(std::weak_ptr<WriterCore> core) : core_(std::move(core)) {}
    bool appendPixelBuffer(PixelBufferPtr buffer, MediaTime presentationTime) override;
    bool appendConformedPixelBuffer(PixelBufferPtr frame, const Placement& placement,
                                    MediaTime presentationTime) override;

  private:
    static bool queue(WriterCore& core, PixelBufferPtr buffer, std::optional<Placement> placement,
                      MediaTime presentationTime);

    std::weak_ptr<WriterCore> core_;
};

}  // namespace platform::media_writer

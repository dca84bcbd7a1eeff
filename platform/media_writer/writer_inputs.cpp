#include "platform/media_writer/writer_inputs.h"

#include "platform/media_writer/writer_core.h"

namespace platform::media_writer {
namespace {

// How many frames may wait for the encoder before the video input reports not ready.
constexpr int kMaxPendingVideo = 8;
constexpr int kMaxPendingAudio = 64;

}  // namespace

std::int64_t nanosecondsSince(MediaTime t, std::int64_t startNs) {
    const MediaTime relative =
        media::subtract(t, MediaTime::make(startNs, MediaTime::kNanosecondScale));
    return relative.value;  // subtract brings mixed timescales to nanoseconds
}

bool FfmpegInput::isReadyForMoreMediaData() const {
    auto core = core_.lock();
    if (!core || finished_ || !core->writing()) {
        return false;
    }
    return type_ == MediaType::video ? core->pendingVideo < kMaxPendingVideo
                                     : core->pendingAudio < kMaxPendingAudio;
}

bool FfmpegInput::appendSampleBuffer(const SampleBufferPtr& sample) {
    auto core = core_.lock();
    if (!core || type_ != MediaType::audio || finished_ || !sample || !sample->audio() ||
        !core->sessionStarted || !core->writing()) {
        return false;
    }
    const MediaTime pts = sample->presentationTimeStamp();
    if (!pts.isValid()) {
        return false;
    }
    core->queueAudio(sample, nanosecondsSince(pts, core->sessionStartNs));
    return true;
}

bool FfmpegAdaptor::appendPixelBuffer(PixelBufferPtr buffer, MediaTime presentationTime) {
    auto core = core_.lock();
    if (!core || !buffer || !core->videoInput || buffer->width() != core->videoInput->video.width ||
        buffer->height() != core->videoInput->video.height) {
        return false;
    }
    return queue(*core, std::move(buffer), std::nullopt, presentationTime);
}

bool FfmpegAdaptor::appendConformedPixelBuffer(PixelBufferPtr frame, const Placement& placement,
                                               MediaTime presentationTime) {
    auto core = core_.lock();
    if (!core || !frame || !(placement.scale > 0)) {
        return false;
    }
    return queue(*core, std::move(frame), placement, presentationTime);
}

bool FfmpegAdaptor::queue(WriterCore& core, PixelBufferPtr buffer,
                          std::optional<Placement> placement, MediaTime presentationTime) {
    if (!presentationTime.isValid() || !core.sessionStarted || !core.videoInput ||
        core.videoInput->finished() || !core.writing()) {
        return false;
    }
    core.queueVideo(std::move(buffer), placement,
                    nanosecondsSince(presentationTime, core.sessionStartNs));
    return true;
}

}  // namespace platform::media_writer

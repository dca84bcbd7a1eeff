// One recording: the capture session with its video and sound data outputs on the device
// side, the movie writer with its inputs and pixel-buffer adaptor on the file side (which
// also conforms frames of another size), and the pause and timing state. Every sample and every
// change of state is handled on `queue`, one at a time; that order is the only synchronisation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/tool_failure.h"
#include "ios-capture/frame_conform.h"
#include "platform/capture/capture_session.h"
#include "platform/clock.h"
#include "platform/media_writer/asset_writer.h"
#include "platform/task_queue.h"

namespace ios_capture {

namespace media = platform::media;
namespace capture = platform::capture;
namespace writing = platform::media_writer;

// The services a recorder works with, and how it reports.
struct RecorderServices {
    capture::CaptureMedia& capture;
    writing::AssetWriterFactory& writers;
    const platform::Clock& hostClock;  // the clock that stamps captured samples
    // The serial queue "tessaloop.ios.capture", on which samples arrive.
    platform::TaskQueue& queue;
    // Writes one line to standard output.
    std::function<void(const std::string&)> printLine;
    // Writes the failure's message as one line to standard error and ends the process with
    // its status.
    std::function<void(const common::ToolFailure&)> failAndExit;
    // Called on `queue`, once, when the writer fails while recording (a full disk, say):
    // the owner then finishes the recording at once.
    std::function<void()> writerFailed;
};

class Recorder final : public capture::SampleBufferDelegate {
  public:
    Recorder(std::string outputPath, RecorderServices services);
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Main thread, once: opens the device and starts capture. The error's description
    // when that fails.
    std::optional<std::string> start(const capture::DevicePtr& device);

    // On `queue`, for the first video frame: makes the writer and its inputs at the frame's
    // size rounded down to even. The writer's error when it cannot be made. Nothing at the
    // output path changes here.
    std::optional<std::string> makeWriter(std::int64_t width, std::int64_t height);

    // The sample-delivered callback, on `queue`.
    void captureOutput(const capture::CaptureDataOutput& output,
                       const media::SampleBufferPtr& sample) override;

    // On `queue`: `sample` with the paused total taken out of its times.
    std::optional<media::SampleBufferPtr> retimed(const media::SampleBufferPtr& sample) const;

    // Any thread: enqueues the pause switch on `queue` and returns at once.
    void setPaused(bool flag);

    // Main thread: stops capture; no sample is delivered once it returns.
    void stopCapture();
    // On `queue`: the first step of finishing. Ignores every later sample; finishes the
    // file when a frame is in it, then calls `done` (on a writer thread, or at once).
    void finishOnQueue(std::function<void()> done);

    platform::TaskQueue& queue() { return services_.queue; }
    const std::string& outputPath() const { return outputPath_; }

    // On `queue`, or on the main thread once finishing has been waited for.
    bool started() const { return started_; }
    bool hasWriter() const { return writer_ != nullptr; }
    writing::WriterStatus writerStatus() const;
    std::optional<std::string> writerError() const;
    bool hasAudioTrack() const { return hasAudioTrack_; }
    bool paused() const { return paused_; }
    media::MediaTime pausedTotal() const { return pausedTotal_; }
    media::MediaTime lastVideoTime() const { return lastVideoTime_; }
    OutputSize size() const { return size_; }

  private:
    void handleVideo(const media::SampleBufferPtr& sample);
    void handleAudio(const media::SampleBufferPtr& sample);
    // Appends `frame` at `t`: as it is at the output size, else conformed to it.
    bool append(const media::PixelBufferPtr& frame, media::MediaTime t);

    const std::string outputPath_;
    RecorderServices services_;
    // Created on the main thread; configured there, then used only by start and finishing.
    std::unique_ptr<capture::CaptureSession> session_;
    std::shared_ptr<capture::CaptureDataOutput> videoOutput_;
    std::shared_ptr<capture::CaptureDataOutput> audioOutput_;

    // Everything below belongs to `queue` once capture has started.
    std::unique_ptr<writing::AssetWriter> writer_;
    std::shared_ptr<writing::WriterInput> videoInput_;
    std::shared_ptr<writing::WriterInput> audioInput_;
    std::shared_ptr<writing::PixelBufferAdaptor> adaptor_;
    OutputSize size_;
    bool started_ = false;
    bool stopping_ = false;
    bool writerFailureReported_ = false;
    bool paused_ = false;
    std::optional<media::MediaTime> pauseStarted_;
    media::MediaTime pausedTotal_ = media::kMediaTimeZero;
    media::MediaTime lastVideoTime_ = media::kMediaTimeInvalid;
    bool hasAudioTrack_ = false;  // written on the main thread before capture starts
};

}  // namespace ios_capture

#include "ios-capture/recorder.h"

#include "ios-capture/exit_status.h"
#include "ios-capture/retime.h"

namespace ios_capture {

Recorder::Recorder(std::string outputPath, RecorderServices services)
    : outputPath_(std::move(outputPath)),
      services_(std::move(services)),
      session_(services_.capture.makeSession()),
      videoOutput_(std::make_shared<capture::CaptureDataOutput>(capture::OutputKind::video)),
      audioOutput_(std::make_shared<capture::CaptureDataOutput>(capture::OutputKind::audio)) {}

Recorder::~Recorder() {
    if (session_) {
        session_->stopRunning();
    }
}

std::optional<std::string> Recorder::start(const capture::DevicePtr& device) {
    session_->beginConfiguration();
    auto made = services_.capture.makeDeviceInput(device);
    if (!made) {
        return made.failure().description;
    }
    const std::shared_ptr<capture::CaptureDeviceInput>& input = *made;
    if (!session_->canAddInput(*input)) {
        return std::string("Cannot add device input");
    }
    session_->addInput(input);

    videoOutput_->setSampleBufferDelegate(this, &services_.queue);
    if (session_->canAddOutput(*videoOutput_)) {
        session_->addOutput(videoOutput_);
    }

    hasAudioTrack_ = false;
    for (auto type : input->portMediaTypes()) {
        if (type == capture::kMediaTypeSound) {
            hasAudioTrack_ = true;
            break;
        }
    }
    if (hasAudioTrack_) {
        audioOutput_->setSampleBufferDelegate(this, &services_.queue);
        if (session_->canAddOutput(*audioOutput_)) {
            session_->addOutput(audioOutput_);
        } else {
            hasAudioTrack_ = false;
        }
    }
    session_->commitConfiguration();
    session_->startRunning();
    return std::nullopt;
}

std::optional<std::string> Recorder::makeWriter(std::int64_t width, std::int64_t height) {
    // An older file at the path is not deleted here: the writer replaces it once the new
    // recording is playable, so a writer that fails leaves it as it was.
    auto made = services_.writers.makeWriter(outputPath_);
    if (!made) {
        return made.failure().description;
    }
    const OutputSize even = evenOutputSize(width, height);
    size_ = even;

    writing::VideoSettings video;
    video.width = even.width;
    video.height = even.height;
    video.compression.averageBitRate = averageBitRate(even);
    video.compression.expectedSourceFrameRate = 60;
    auto videoInput = (*made)->makeVideoInput(video);
    (*made)->addInput(videoInput);

    adaptor_ = (*made)->makePixelBufferAdaptor();

    if (hasAudioTrack_) {
        auto audioInput = (*made)->makeAudioInput(
            writing::AudioSettings{writing::kAudioFormatMPEG4AAC, 48000, 2, 160000});
        if ((*made)->canAddInput(*audioInput)) {
            (*made)->addInput(audioInput);
            audioInput_ = audioInput;
        }
    }
    writer_ = std::move(*made);
    videoInput_ = std::move(videoInput);
    return std::nullopt;
}

void Recorder::captureOutput(const capture::CaptureDataOutput& output,
                             const media::SampleBufferPtr& sample) {
    if (stopping_) {
        return;
    }
    if (writer_ && !writerFailureReported_ && writer_->status() == writing::WriterStatus::failed) {
        // A write error (a full disk, say) ends the recording now, not at "stop".
        writerFailureReported_ = true;
        services_.writerFailed();
        return;
    }
    if (paused_) {
        return;
    }
    if (&output == videoOutput_.get()) {
        handleVideo(sample);
    } else if (&output == audioOutput_.get()) {
        handleAudio(sample);
    }
}

void Recorder::handleVideo(const media::SampleBufferPtr& sample) {
    const media::PixelBufferPtr& frame = sample->imageBuffer();
    if (!frame) {
        return;
    }
    const media::MediaTime t = media::subtract(sample->presentationTimeStamp(), pausedTotal_);
    if (!writer_) {
        if (auto error = makeWriter(frame->width(), frame->height())) {
            services_.failAndExit({kExitCaptureFailed, "IOS_CAPTURE_FAILED: " + *error});
            return;
        }
        if (auto failure = writer_->startWriting()) {
            const std::string& why = failure->description;
            services_.failAndExit({kExitCaptureFailed,
                                   "IOS_CAPTURE_FAILED: " +
                                       (why.empty() ? std::string("writer did not start") : why)});
            return;
        }
        // The file's timeline starts at the first frame's output time, so that a pause
        // before the first frame cannot put that frame before the start.
        writer_->startSession(t);
    }
    if (lastVideoTime_.isValid() && media::compare(t, lastVideoTime_) <= 0) {
        return;  // appended frames are strictly increasing in time
    }
    if (!videoInput_ || !videoInput_->isReadyForMoreMediaData()) {
        return;  // dropped, never queued
    }
    if (!adaptor_ || !append(frame, t)) {
        return;
    }
    lastVideoTime_ = t;
    if (!started_) {
        started_ = true;
        services_.printLine("Recording started");
    }
}

bool Recorder::append(const media::PixelBufferPtr& frame, media::MediaTime t) {
    if (frame->width() == size_.width && frame->height() == size_.height) {
        return adaptor_->appendPixelBuffer(frame, t);  // as it came, without a copy
    }
    // Scaled by min(W'/W, H'/H) and centred over black: it fills the output one way.
    const ConformGeometry g =
        conformGeometry(frame->width(), frame->height(), static_cast<double>(size_.width),
                        static_cast<double>(size_.height));
    return adaptor_->appendConformedPixelBuffer(frame, {g.scale, g.offsetX, g.offsetY}, t);
}

void Recorder::handleAudio(const media::SampleBufferPtr& sample) {
    if (!started_) {
        return;  // sound joins once the first frame is in the file
    }
    if (!audioInput_ || !audioInput_->isReadyForMoreMediaData()) {
        return;
    }
    if (auto moved = retimed(sample)) {
        audioInput_->appendSampleBuffer(*moved);
    }
}

std::optional<media::SampleBufferPtr> Recorder::retimed(
    const media::SampleBufferPtr& sample) const {
    return ios_capture::retimed(sample, pausedTotal_);
}

void Recorder::setPaused(bool flag) {
    services_.queue.async([this, flag] {
        if (flag == paused_) {
            return;
        }
        const media::MediaTime now = media::MediaTime::fromSeconds(services_.hostClock.now());
        if (flag) {
            pauseStarted_ = now;
        } else if (pauseStarted_) {
            pausedTotal_ = media::add(pausedTotal_, media::subtract(now, *pauseStarted_));
            pauseStarted_.reset();
        }
        paused_ = flag;
    });
}

void Recorder::stopCapture() {
    session_->stopRunning();
}

void Recorder::finishOnQueue(std::function<void()> done) {
    stopping_ = true;
    if (writer_ && started_) {
        if (videoInput_) {
            videoInput_->markAsFinished();
        }
        if (audioInput_) {
            audioInput_->markAsFinished();
        }
        writer_->finishWriting(std::move(done));
    } else {
        done();
    }
}

writing::WriterStatus Recorder::writerStatus() const {
    return writer_ ? writer_->status() : writing::WriterStatus::unknown;
}

std::optional<std::string> Recorder::writerError() const {
    if (auto failure = writer_ ? writer_->failure() : std::nullopt) {
        return failure->description;
    }
    return std::nullopt;
}

}  // namespace ios_capture

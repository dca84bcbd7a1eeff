#include "platform/capture/virtual_media.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "common/mutex.h"
#include "platform/capture/device_file_fields.h"
#include "platform/capture/numbered_frames.h"

namespace platform::capture {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: the host clock

media::MediaTime hostTime(Clock::time_point t) {
    return media::MediaTime::make(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
        media::MediaTime::kNanosecondScale);
}

media::MediaTime secondsTime(double seconds) {
    return media::MediaTime::fromSeconds(seconds);
}

std::optional<VirtualFrameSegment> parseSegment(const common::json::Value& v) {
    if (!v.isObject()) {
        return std::nullopt;
    }
    VirtualFrameSegment segment;
    double width = static_cast<double>(segment.width);
    double height = static_cast<double>(segment.height);
    double ms = -1;
    if (!readNumber(v, "width", width) || !readNumber(v, "height", height) ||
        !readNumber(v, "durationMs", ms) || width < 1 || height < 1 || width > 8192 ||
        height > 8192) {
        return std::nullopt;
    }
    segment.width = static_cast<std::int64_t>(width);
    segment.height = static_cast<std::int64_t>(height);
    if (v.find("durationMs") != nullptr) {
        segment.seconds = ms / 1000.0;
    }
    return segment;
}

class VirtualDeviceInput final : public CaptureDeviceInput {
  public:
    explicit VirtualDeviceInput(std::shared_ptr<VirtualMediaSource> source)
        : source_(std::move(source)) {}
    std::vector<std::uint32_t> portMediaTypes() const override {
        std::vector<std::uint32_t> ports{kMediaTypeVideo};
        if (source_->hasSound) {
            ports.push_back(kMediaTypeSound);
        }
        return ports;
    }
    const std::shared_ptr<VirtualMediaSource>& source() const { return source_; }

  private:
    std::shared_ptr<VirtualMediaSource> source_;
};

class VirtualCaptureSession final : public CaptureSession {
  public:
    ~VirtualCaptureSession() override { stopRunning(); }

    void beginConfiguration() override {}
    void commitConfiguration() override {}
    bool canAddInput(const CaptureDeviceInput& input) const override {
        const auto* ours = dynamic_cast<const VirtualDeviceInput*>(&input);
        return ours != nullptr && !source_ && !ours->source()->description.refuseInput;
    }
    void addInput(std::shared_ptr<CaptureDeviceInput> input) override {
        if (auto ours = std::dynamic_pointer_cast<VirtualDeviceInput>(input)) {
            source_ = ours->source();
        }
    }
    bool canAddOutput(const CaptureDataOutput& output) const override {
        if (output.kind() == OutputKind::video) {
            return !video_ && !(source_ && source_->description.refuseVideoOutput);
        }
        return !audio_ && !(source_ && source_->description.refuseAudioOutput);
    }
    void addOutput(std::shared_ptr<CaptureDataOutput> output) override {
        (output->kind() == OutputKind::video ? video_ : audio_) = std::move(output);
    }

    void startRunning() override {
        if (running_ || !source_) {
            return;
        }
        running_ = true;
        {
            common::MutexLock lock(mutex_);
            stop_ = false;
        }
        const auto start = Clock::now();
        if (video_ && source_->description.frames) {
            videoThread_ = std::thread([this, start] { deliverFrames(start); });
        }
        if (audio_ && source_->hasSound) {
            audioThread_ = std::thread([this, start] { deliverSound(start); });
        }
    }

    void stopRunning() override {
        {
            common::MutexLock lock(mutex_);
            stop_ = true;
        }
        wake_.notifyAll();
        if (videoThread_.joinable()) {
            videoThread_.join();
        }
        if (audioThread_.joinable()) {
            audioThread_.join();
        }
        running_ = false;
    }

  private:
    // Sleeps until `t`; false when capture is to end.
    bool waitUntil(Clock::time_point t) {
        common::MutexLock lock(mutex_);
        while (!stop_ && wake_.waitUntil(lock, t)) {
        }
        return !stop_ && !source_->disconnected;
    }

    void deliverFrames(Clock::time_point captureStart) {
        const VirtualMediaDescription& description = source_->description;
        const double period = 1.0 / description.frameRate;
        const auto first =
            captureStart + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(description.firstFrameDelaySeconds));
        std::shared_ptr<media::PixelBufferPool> pool;
        for (std::uint64_t n = 0;; ++n) {
            const double offset = static_cast<double>(n) * period;
            const auto due = first + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(offset));
            if (!waitUntil(due)) {
                return;
            }
            if (Clock::now() - due > std::chrono::duration<double>(4 * period)) {
                continue;  // far behind: a live source skips what it could not capture
            }
            const VirtualFrameSegment& segment = segmentAt(description, offset);
            if (!pool || pool->width() != segment.width || pool->height() != segment.height) {
                pool = media::PixelBufferPool::make(segment.width, segment.height, 16);
            }
            auto buffer = pool->createPixelBuffer();
            if (!buffer) {
                continue;  // every buffer still held downstream: this frame is lost
            }
            drawNumberedFrame(*buffer, n);
            video_->deliver(media::SampleBuffer::makeVideo(
                std::move(buffer), {secondsTime(period), hostTime(due), media::kMediaTimeInvalid}));
        }
    }

    static const VirtualFrameSegment& segmentAt(const VirtualMediaDescription& description,
                                                double offset) {
        double end = 0;
        for (const auto& segment : description.segments) {
            if (!segment.seconds) {
                return segment;
            }
            end += *segment.seconds;
            if (offset < end) {
                return segment;
            }
        }
        return description.segments.back();
    }

    void deliverSound(Clock::time_point captureStart) {
        constexpr int kRate = 48000;
        constexpr std::size_t kFrames = 480;  // 10 ms pieces
        const double step = 2 * std::numbers::pi * source_->description.toneHz / kRate;
        for (std::uint64_t piece = 0;; ++piece) {
            const auto due = captureStart + std::chrono::microseconds(piece * 10000);
            if (!waitUntil(due)) {
                return;
            }
            auto pcm = std::make_shared<media::AudioPcm>();
            pcm->sampleRate = kRate;
            pcm->channels = 2;
            pcm->interleaved.resize(kFrames * 2);
            for (std::size_t i = 0; i < kFrames; ++i) {
                const double sampleIndex = static_cast<double>(piece * kFrames + i);
                const auto value = static_cast<float>(0.25 * std::sin(step * sampleIndex));
                pcm->interleaved[2 * i] = value;
                pcm->interleaved[2 * i + 1] = value;
            }
            audio_->deliver(media::SampleBuffer::makeAudio(
                std::move(pcm),
                {media::MediaTime::make(kFrames, kRate), hostTime(due), media::kMediaTimeInvalid}));
        }
    }

    // Main thread only (configuration, start and stop).
    std::shared_ptr<VirtualMediaSource> source_;
    std::shared_ptr<CaptureDataOutput> video_;
    std::shared_ptr<CaptureDataOutput> audio_;
    bool running_ = false;
    std::thread videoThread_;
    std::thread audioThread_;

    common::Mutex mutex_;
    common::ConditionVariable wake_;
    bool stop_ GUARDED_BY(mutex_) = false;
};

}  // namespace

std::optional<VirtualMediaDescription> parseVirtualMedia(const common::json::Value& device) {
    VirtualMediaDescription description;
    if (const common::json::Value* video = device.find("video")) {
        if (!video->isObject()) {
            return std::nullopt;
        }
        double delayMs = 0;
        if (!readNumber(*video, "frameRate", description.frameRate) || description.frameRate <= 0 ||
            description.frameRate > 1000 || !readNumber(*video, "firstFrameDelayMs", delayMs) ||
            !readBool(*video, "frames", description.frames)) {
            return std::nullopt;
        }
        description.firstFrameDelaySeconds = std::max(0.0, delayMs / 1000.0);
        if (const common::json::Value* segments = video->find("segments")) {
            if (!segments->isArray() || segments->asArray()->empty()) {
                return std::nullopt;
            }
            description.segments.clear();
            for (const auto& s : *segments->asArray()) {
                auto segment = parseSegment(s);
                if (!segment) {
                    return std::nullopt;
                }
                description.segments.push_back(*segment);
            }
        }
    }
    if (const common::json::Value* sound = device.find("sound")) {
        if (!sound->isBool()) {
            return std::nullopt;
        }
        description.sound = *sound->asBool();
    }
    if (!readNumber(device, "toneHz", description.toneHz)) {
        return std::nullopt;
    }
    if (const common::json::Value* failures = device.find("failures")) {
        if (!failures->isObject()) {
            return std::nullopt;
        }
        if (const common::json::Value* input = failures->find("deviceInput")) {
            if (!input->isString()) {
                return std::nullopt;
            }
            description.deviceInputError = *input->asString();
        }
        if (!readBool(*failures, "sessionInput", description.refuseInput) ||
            !readBool(*failures, "videoOutput", description.refuseVideoOutput) ||
            !readBool(*failures, "audioOutput", description.refuseAudioOutput)) {
            return std::nullopt;
        }
    }
    double disconnectMs = 0;
    if (device.find("disconnectMs") != nullptr) {
        if (!readNumber(device, "disconnectMs", disconnectMs)) {
            return std::nullopt;
        }
        description.disconnectSeconds = std::max(0.0, disconnectMs / 1000.0);
    }
    return description;
}

std::shared_ptr<CaptureDeviceInput> makeVirtualDeviceInput(
    std::shared_ptr<VirtualMediaSource> source) {
    return std::make_shared<VirtualDeviceInput>(std::move(source));
}

std::unique_ptr<CaptureSession> makeVirtualCaptureSession() {
    return std::make_unique<VirtualCaptureSession>();
}

}  // namespace platform::capture

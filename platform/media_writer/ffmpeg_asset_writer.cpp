// The asset writer on FFmpeg's libraries. Appends only queue work for three serial stages
// per writer, each owning its part: the converter stage turns BGRA frames into 4:2:0
// pictures (PictureConverter), the encoder stage encodes (VideoEncoder, AacEncoder) and
// muxes them into fragments (FragmentedMp4Muxer), and the file stage writes each fragment
// to disk and syncs it (FragmentFile), so that a slow disk never holds up the encoder.
// Work passes from stage to stage in order, and so does finishing.
#include <atomic>
#include <optional>

#include "common/mutex.h"
#include "common/sequence_check.h"
#include "platform/media_writer/aac_encoder.h"
#include "platform/media_writer/asset_writer.h"
#include "platform/media_writer/fragment_file.h"
#include "platform/media_writer/fragmented_mp4_muxer.h"
#include "platform/media_writer/picture_converter.h"
#include "platform/media_writer/video_encoder.h"
#include "platform/serial_queue.h"

namespace platform::media_writer {
namespace {

// How many frames may wait for the encoder before the video input reports not ready.
constexpr int kMaxPendingVideo = 8;
constexpr int kMaxPendingAudio = 64;

using SharedPicture = std::shared_ptr<AVFrame>;

// `t` relative to a session start, in nanoseconds.
std::int64_t nanosecondsSince(MediaTime t, std::int64_t startNs) {
    const MediaTime relative =
        media::subtract(t, MediaTime::make(startNs, MediaTime::kNanosecondScale));
    return relative.value;  // subtract brings mixed timescales to nanoseconds
}

struct Core;

class FfmpegInput final : public WriterInput {
  public:
    FfmpegInput(std::weak_ptr<Core> core, MediaType type) : core_(std::move(core)), type_(type) {}
    MediaType mediaType() const override { return type_; }
    bool isReadyForMoreMediaData() const override;
    void markAsFinished() override { finished_ = true; }
    bool appendSampleBuffer(const SampleBufferPtr& sample) override;
    bool finished() const { return finished_; }

    VideoSettings video;  // set for a video input
    AudioSettings audio;  // set for a sound input

  private:
    std::weak_ptr<Core> core_;
    MediaType type_;
    std::atomic<bool> finished_{false};
};

// Everything the writer, its inputs, its adaptor and its stages share.
struct Core {
    Core(std::unique_ptr<FragmentFile> f, std::unique_ptr<FragmentedMp4Muxer> m)
        : file(std::move(f)), muxer(std::move(m)) {}

    // Set up by the writer before startWriting, read-only afterwards.
    std::shared_ptr<FfmpegInput> videoInput;
    std::shared_ptr<FfmpegInput> audioInput;

    // File stage only, once writing has started (checked: CHECK_SEQUENCE).
    std::unique_ptr<FragmentFile> file;
    // Encoder stage only, once writing has started.
    std::unique_ptr<FragmentedMp4Muxer> muxer;
    std::unique_ptr<VideoEncoder> videoEncoder;
    std::unique_ptr<AacEncoder> audioEncoder;
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    // Converter stage only, once writing has started.
    std::unique_ptr<PictureConverter> converter;

    std::atomic<int> pendingVideo{0};
    std::atomic<int> pendingAudio{0};
    std::atomic<bool> sessionStarted{false};
    std::atomic<std::int64_t> sessionStartNs{0};

    mutable common::Mutex stateMutex;
    WriterStatus status GUARDED_BY(stateMutex) = WriterStatus::unknown;
    std::optional<Failure> failure GUARDED_BY(stateMutex);

    // Declared last, so that they are destroyed first, each after running what is queued
    // on it: the converter stage, then the encoder stage, then the file stage.
    std::optional<SerialQueue> fileStage;
    std::optional<SerialQueue> encoderStage;
    std::optional<SerialQueue> converterStage;

    WriterStatus currentStatus() const {
        common::MutexLock lock(stateMutex);
        return status;
    }
    bool writing() const { return currentStatus() == WriterStatus::writing; }
    void fail(Failure why) {
        common::MutexLock lock(stateMutex);
        if (!failure) {
            failure = std::move(why);
        }
        status = WriterStatus::failed;
    }

    std::optional<Failure> open();
    void queueVideo(PixelBufferPtr buffer, std::optional<Placement> placement, std::int64_t ns);
    void queueAudio(SampleBufferPtr sample, std::int64_t ns);
    void finish(std::function<void()> completion);

  private:
    PacketSink sinkFor(const AVCodecContext& encoder, AVStream* stream);
    void convert(const PixelBufferPtr& buffer, const std::optional<Placement>& placement,
                 std::int64_t ns);
    void encodeVideo(const SharedPicture& picture, std::int64_t ns);
    void encodeAudio(const SampleBufferPtr& sample, std::int64_t ns);
    void flushFragmentIfDue();
    void store(FragmentedMp4Muxer::Bytes chunk);
    FragmentedMp4Muxer::Bytes finishEncoding();
    void finishFile(FragmentedMp4Muxer::Bytes tail);
};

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

class FfmpegAdaptor final : public PixelBufferAdaptor {
  public:
    explicit FfmpegAdaptor(std::weak_ptr<Core> core) : core_(std::move(core)) {}
    bool appendPixelBuffer(PixelBufferPtr buffer, MediaTime presentationTime) override {
        auto core = core_.lock();
        if (!core || !buffer || !core->videoInput ||
            buffer->width() != core->videoInput->video.width ||
            buffer->height() != core->videoInput->video.height) {
            return false;
        }
        return queue(*core, std::move(buffer), std::nullopt, presentationTime);
    }
    bool appendConformedPixelBuffer(PixelBufferPtr frame, const Placement& placement,
                                    MediaTime presentationTime) override {
        auto core = core_.lock();
        if (!core || !frame || !(placement.scale > 0)) {
            return false;
        }
        return queue(*core, std::move(frame), placement, presentationTime);
    }

  private:
    static bool queue(Core& core, PixelBufferPtr buffer, std::optional<Placement> placement,
                      MediaTime presentationTime) {
        if (!presentationTime.isValid() || !core.sessionStarted || !core.videoInput ||
            core.videoInput->finished() || !core.writing()) {
            return false;
        }
        core.queueVideo(std::move(buffer), placement,
                        nanosecondsSince(presentationTime, core.sessionStartNs));
        return true;
    }

    std::weak_ptr<Core> core_;
};

std::optional<Failure> Core::open() {
    const bool globalHeaders = muxer->wantsGlobalHeaders();
    if (videoInput) {
        const VideoSettings& s = videoInput->video;
        auto opened = VideoEncoder::open(s, globalHeaders);
        if (!opened) {
            return opened.failure();
        }
        videoEncoder = std::move(*opened);
        auto made = PictureConverter::make(static_cast<int>(s.width), static_cast<int>(s.height));
        if (!made) {
            return made.failure();
        }
        converter = std::move(*made);
        videoStream = muxer->addStream(videoEncoder->context());
    }
    if (audioInput) {
        auto opened = AacEncoder::open(audioInput->audio, globalHeaders);
        if (!opened) {
            return opened.failure();
        }
        audioEncoder = std::move(*opened);
        audioStream = muxer->addStream(audioEncoder->context());
    }
    if ((videoEncoder && videoStream == nullptr) || (audioEncoder && audioStream == nullptr)) {
        return failureOf(AVERROR(ENOMEM));
    }
    auto header = muxer->writeHeader();
    if (!header) {
        return header.failure();
    }
    // Into the still unpublished file: a full disk shows here, before anything changed.
    if (auto failure = file->append(std::move(*header))) {
        return failure;
    }
    // The stages exist before anyone can see the writer writing and queue work for them.
    fileStage.emplace("tessaloop.writer.file");
    encoderStage.emplace("tessaloop.writer.encode");
    converterStage.emplace("tessaloop.writer.convert");
    common::MutexLock lock(stateMutex);
    status = WriterStatus::writing;
    return std::nullopt;
}

PacketSink Core::sinkFor(const AVCodecContext& encoder, AVStream* stream) {
    return [this, timeBase = encoder.time_base, stream](AVPacket& packet) {
        return muxer->write(packet, timeBase, *stream);
    };
}

void Core::queueVideo(PixelBufferPtr buffer, std::optional<Placement> placement, std::int64_t ns) {
    ++pendingVideo;
    converterStage->async([this, buffer = std::move(buffer), placement, ns]() mutable {
        convert(buffer, placement, ns);
        buffer.reset();  // back to its pool as soon as it is converted
    });
}

void Core::queueAudio(SampleBufferPtr sample, std::int64_t ns) {
    ++pendingAudio;
    encoderStage->async([this, sample = std::move(sample), ns] {
        encodeAudio(sample, ns);
        --pendingAudio;
    });
}

void Core::convert(const PixelBufferPtr& buffer, const std::optional<Placement>& placement,
                   std::int64_t ns) {
    CHECK_SEQUENCE(converterStage->isCurrent());
    if (ns < 0 || !writing()) {  // before the session start: not part of the file
        --pendingVideo;
        return;
    }
    auto converted = converter->convert(*buffer, placement);
    if (!converted) {
        fail(converted.failure());
        --pendingVideo;
        return;
    }
    encoderStage->async([this, picture = SharedPicture(std::move(*converted)), ns] {
        encodeVideo(picture, ns);
        --pendingVideo;
    });
}

void Core::encodeVideo(const SharedPicture& picture, std::int64_t ns) {
    CHECK_SEQUENCE(encoderStage->isCurrent());
    if (!writing()) {
        return;
    }
    if (auto failure =
            videoEncoder->encode(*picture, ns, sinkFor(videoEncoder->context(), videoStream))) {
        fail(*failure);
        return;
    }
    flushFragmentIfDue();
}

void Core::encodeAudio(const SampleBufferPtr& sample, std::int64_t ns) {
    CHECK_SEQUENCE(encoderStage->isCurrent());
    if (!audioEncoder || !writing()) {
        return;
    }
    if (auto failure = audioEncoder->encode(*sample->audio(), ns,
                                            sinkFor(audioEncoder->context(), audioStream))) {
        fail(*failure);
    }
}

void Core::flushFragmentIfDue() {
    CHECK_SEQUENCE(encoderStage->isCurrent());
    if (!muxer->fragmentDue()) {
        return;
    }
    auto fragment = muxer->flushFragment();
    if (!fragment) {
        fail(fragment.failure());
        return;
    }
    fileStage->async(
        [this, fragment = std::move(*fragment)]() mutable { store(std::move(fragment)); });
}

void Core::store(FragmentedMp4Muxer::Bytes chunk) {
    CHECK_SEQUENCE(fileStage->isCurrent());
    if (!writing()) {
        return;
    }
    auto failure = file->append(std::move(chunk));
    if (!failure && !file->published()) {
        // The first fragment is on disk: the recording is playable and replaces whatever
        // older file is at the path.
        failure = file->publish();
    }
    if (failure) {
        fail(*failure);
    }
}

void Core::finish(std::function<void()> completion) {
    converterStage->async([this, completion = std::move(completion)]() mutable {
        encoderStage->async([this, completion = std::move(completion)]() mutable {
            fileStage->async(
                [this, tail = finishEncoding(), completion = std::move(completion)]() mutable {
                    finishFile(std::move(tail));
                    if (completion) {
                        completion();
                    }
                });
        });
    });
}

FragmentedMp4Muxer::Bytes Core::finishEncoding() {
    CHECK_SEQUENCE(encoderStage->isCurrent());
    if (!writing()) {
        return {};
    }
    if (audioEncoder) {
        if (auto failure = audioEncoder->finish(sinkFor(audioEncoder->context(), audioStream))) {
            fail(*failure);
            return {};
        }
    }
    if (videoEncoder) {
        if (auto failure = videoEncoder->finish(sinkFor(videoEncoder->context(), videoStream))) {
            fail(*failure);
            return {};
        }
    }
    auto tail = muxer->finish();
    if (!tail) {
        fail(tail.failure());
        return {};
    }
    return std::move(*tail);
}

void Core::finishFile(FragmentedMp4Muxer::Bytes tail) {
    CHECK_SEQUENCE(fileStage->isCurrent());
    store(std::move(tail));
    if (!writing()) {
        // Unpublished, the file goes and an older one stays; published, it keeps every
        // fragment that reached the disk whole.
        file->abandon();
        return;
    }
    common::MutexLock lock(stateMutex);
    status = WriterStatus::completed;
}

class FfmpegAssetWriter final : public AssetWriter {
  public:
    explicit FfmpegAssetWriter(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    std::shared_ptr<WriterInput> makeVideoInput(const VideoSettings& settings) override {
        auto input = std::make_shared<FfmpegInput>(core_, MediaType::video);
        input->video = settings;
        return input;
    }
    std::shared_ptr<WriterInput> makeAudioInput(const AudioSettings& settings) override {
        auto input = std::make_shared<FfmpegInput>(core_, MediaType::audio);
        input->audio = settings;
        return input;
    }
    bool canAddInput(const WriterInput& input) const override {
        if (core_->currentStatus() != WriterStatus::unknown) {
            return false;
        }
        if (input.mediaType() == MediaType::video) {
            return !core_->videoInput;
        }
        const auto* audio = dynamic_cast<const FfmpegInput*>(&input);
        return !core_->audioInput && audio != nullptr &&
               audio->audio.formatID == kAudioFormatMPEG4AAC && audio->audio.sampleRate > 0 &&
               audio->audio.numberOfChannels >= 1 && audio->audio.numberOfChannels <= 2;
    }
    void addInput(std::shared_ptr<WriterInput> input) override {
        auto ours = std::dynamic_pointer_cast<FfmpegInput>(input);
        if (!ours || core_->currentStatus() != WriterStatus::unknown) {
            return;
        }
        (ours->mediaType() == MediaType::video ? core_->videoInput : core_->audioInput) = ours;
    }
    std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor() override {
        return std::make_shared<FfmpegAdaptor>(core_);
    }

    std::optional<Failure> startWriting() override {
        if (core_->currentStatus() != WriterStatus::unknown) {
            return Failure{"Cannot start a writer twice"};
        }
        if (auto failure = core_->open()) {
            core_->fail(*failure);
            core_->file->abandon();  // the process may end at once: leave nothing behind
            return failure;
        }
        return std::nullopt;
    }

    void startSession(MediaTime sourceTime) override {
        core_->sessionStartNs = nanosecondsSince(sourceTime, 0);
        core_->sessionStarted = true;
    }

    WriterStatus status() const override { return core_->currentStatus(); }
    std::optional<Failure> failure() const override {
        common::MutexLock lock(core_->stateMutex);
        return core_->failure;
    }

    void finishWriting(std::function<void()> completion) override {
        if (!core_->converterStage) {
            core_->fail(Failure{"Cannot finish a file that was never started"});
            core_->file->abandon();
            if (completion) {
                completion();
            }
            return;
        }
        core_->finish(std::move(completion));
    }

  private:
    std::shared_ptr<Core> core_;
};

class FfmpegWriterFactory final : public AssetWriterFactory {
  public:
    Result<std::unique_ptr<AssetWriter>> makeWriter(const std::string& outputPath) override {
        auto created = FragmentFile::create(outputPath);
        if (!created) {
            return created.failure();  // e.g. a missing folder: "No such file or directory"
        }
        auto made = FragmentedMp4Muxer::make();
        if (!made) {
            return made.failure();
        }
        return std::make_unique<FfmpegAssetWriter>(
            std::make_shared<Core>(std::move(*created), std::move(*made)));
    }
};

}  // namespace

std::unique_ptr<AssetWriterFactory> makeFfmpegWriterFactory() {
    av_log_set_level(AV_LOG_QUIET);  // errors come back as results, never as log lines
    return std::make_unique<FfmpegWriterFactory>();
}

}  // namespace platform::media_writer

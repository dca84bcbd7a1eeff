// The asset writer on FFmpeg's libraries: the writer object and its factory. Appends go
// through its inputs and adaptor (writer_inputs.h) to the three stages it shares with
// them (writer_core.h).
#include <memory>

#include "platform/media_writer/asset_writer.h"
#include "platform/media_writer/writer_core.h"
#include "platform/media_writer/writer_inputs.h"

namespace platform::media_writer {
namespace {

class FfmpegAssetWriter final : public AssetWriter {
  public:
    explicit FfmpegAssetWriter(std::shared_ptr<WriterCore> core) : core_(std::move(core)) {}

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
    std::shared_ptr<WriterCore> core_;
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
            std::make_shared<WriterCore>(std::move(*created), std::move(*made)));
    }
};

}  // namespace

std::unique_ptr<AssetWriterFactory> makeFfmpegWriterFactory() {
    av_log_set_level(AV_LOG_QUIET);  // errors come back as results, never as log lines
    return std::make_unique<FfmpegWriterFactory>();
}

}  // namespace platform::media_writer

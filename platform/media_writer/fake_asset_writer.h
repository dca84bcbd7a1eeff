// A writer for tests: records what it is asked to do, writes nothing.
#pragma once

#include <map>
#include <vector>

#include "platform/media_writer/asset_writer.h"

namespace platform::media_writer {

struct FakeWriterLog {
    std::vector<std::string> outputPaths;  // one per makeWriter call
    std::optional<VideoSettings> video;
    std::optional<AudioSettings> audio;
    bool audioAdded = false;
    std::optional<MediaTime> sessionStart;
    std::vector<std::pair<PixelBufferPtr, MediaTime>> frames;
    std::vector<SampleBufferPtr> sounds;
    std::vector<Placement> placements;  // one per conformed frame, in order
    bool finished = false;
    // Set by the test: from then on the writer has failed with this description.
    std::optional<std::string> failure;
};

class FakeWriterInput final : public WriterInput {
  public:
    FakeWriterInput(MediaType type, FakeWriterLog& log) : type_(type), log_(log) {}
    MediaType mediaType() const override { return type_; }
    bool isReadyForMoreMediaData() const override { return ready; }
    void markAsFinished() override { finished = true; }
    bool appendSampleBuffer(const SampleBufferPtr& sample) override {
        log_.sounds.push_back(sample);
        return true;
    }
    bool ready = true;
    bool finished = false;

  private:
    MediaType type_;
    FakeWriterLog& log_;
};

class FakeAdaptor final : public PixelBufferAdaptor {
  public:
    explicit FakeAdaptor(FakeWriterLog& log) : log_(log) {}
    bool appendPixelBuffer(PixelBufferPtr buffer, MediaTime t) override {
        log_.frames.emplace_back(std::move(buffer), t);
        return true;
    }
    bool appendConformedPixelBuffer(PixelBufferPtr frame, const Placement& p,
                                    MediaTime t) override {
        log_.placements.push_back(p);
        log_.frames.emplace_back(std::move(frame), t);
        return true;
    }

  private:
    FakeWriterLog& log_;
};

class FakeAssetWriter final : public AssetWriter {
  public:
    FakeAssetWriter(FakeWriterLog& log, bool startFails, bool refuseAudio)
        : log_(log), startFails_(startFails), refuseAudio_(refuseAudio) {}
    std::shared_ptr<WriterInput> makeVideoInput(const VideoSettings& s) override {
        log_.video = s;
        return std::make_shared<FakeWriterInput>(MediaType::video, log_);
    }
    std::shared_ptr<WriterInput> makeAudioInput(const AudioSettings& s) override {
        log_.audio = s;
        return std::make_shared<FakeWriterInput>(MediaType::audio, log_);
    }
    bool canAddInput(const WriterInput& input) const override {
        return input.mediaType() == MediaType::video || !refuseAudio_;
    }
    void addInput(std::shared_ptr<WriterInput> input) override {
        if (input->mediaType() == MediaType::audio) {
            log_.audioAdded = true;
        }
    }
    std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor() override {
        return std::make_shared<FakeAdaptor>(log_);
    }
    std::optional<Failure> startWriting() override {
        if (startFails_) {
            status_ = WriterStatus::failed;
            return failure().value_or(Failure{});  // a failure that says nothing
        }
        status_ = WriterStatus::writing;
        return std::nullopt;
    }
    void startSession(MediaTime t) override { log_.sessionStart = t; }
    WriterStatus status() const override { return log_.failure ? WriterStatus::failed : status_; }
    std::optional<Failure> failure() const override {
        return log_.failure ? std::optional<Failure>(Failure{*log_.failure}) : std::nullopt;
    }
    void finishWriting(std::function<void()> completion) override {
        log_.finished = true;
        if (!log_.failure) {
            status_ = WriterStatus::completed;
        }
        completion();
    }

  private:
    FakeWriterLog& log_;
    bool startFails_;
    bool refuseAudio_;
    WriterStatus status_ = WriterStatus::unknown;
};

class FakeWriterFactory final : public AssetWriterFactory {
  public:
    Result<std::unique_ptr<AssetWriter>> makeWriter(const std::string& outputPath) override {
        log.outputPaths.push_back(outputPath);
        if (makeError) {
            return Failure{*makeError};
        }
        return std::make_unique<FakeAssetWriter>(log, startFails, refuseAudio);
    }
    FakeWriterLog log;
    std::optional<std::string> makeError;
    bool startFails = false;
    bool refuseAudio = false;
};

}  // namespace platform::media_writer

#include "platform/media_writer/writer_core.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "common/sequence_check.h"

namespace platform::media_writer {
namespace {

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A completion that runs once, whichever of two threads gets to it first.
class CompletionOnce {
  public:
    explicit CompletionOnce(std::function<void()> completion)
        : completion_(std::move(completion)) {}
    void operator()() {
        if (!called_.exchange(true) && completion_) {
            completion_();
        }
    }

  private:
    std::function<void()> completion_;
    std::atomic<bool> called_{false};
};

}  // namespace

std::optional<Failure> WriterCore::open() {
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
    std::int64_t bitsPerSecond = 0;
    if (videoInput) {
        bitsPerSecond += videoInput->video.compression.averageBitRate;
    }
    if (audioInput) {
        bitsPerSecond += audioInput->audio.encoderBitRate;
    }
    diskBacklogCapBytes = std::max(
        kMinDiskBacklogBytes,
        static_cast<std::int64_t>(static_cast<double>(bitsPerSecond) / 8 * kDiskBacklogSeconds));
    // The stages exist before anyone can see the writer writing and queue work for them.
    fileStage.emplace("tessaloop.writer.file");
    encoderStage.emplace("tessaloop.writer.encode");
    converterStage.emplace("tessaloop.writer.convert");
    common::MutexLock lock(stateMutex);
    status = WriterStatus::writing;
    return std::nullopt;
}

PacketSink WriterCore::sinkFor(const AVCodecContext& encoder, AVStream* stream) {
    return [this, timeBase = encoder.time_base, stream](AVPacket& packet) {
        return muxer->write(packet, timeBase, *stream);
    };
}

void WriterCore::queueVideo(PixelBufferPtr buffer, std::optional<Placement> placement,
                            std::int64_t ns) {
    ++pendingVideo;
    converterStage->async([this, buffer = std::move(buffer), placement, ns]() mutable {
        convert(buffer, placement, ns);
        buffer.reset();  // back to its pool as soon as it is converted
    });
}

void WriterCore::queueAudio(SampleBufferPtr sample, std::int64_t ns) {
    ++pendingAudio;
    encoderStage->async([this, sample = std::move(sample), ns] {
        encodeAudio(sample, ns);
        --pendingAudio;
    });
}

void WriterCore::convert(const PixelBufferPtr& buffer, const std::optional<Placement>& placement,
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

void WriterCore::encodeVideo(const SharedPicture& picture, std::int64_t ns) {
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

void WriterCore::encodeAudio(const SampleBufferPtr& sample, std::int64_t ns) {
    CHECK_SEQUENCE(encoderStage->isCurrent());
    if (!audioEncoder || !writing()) {
        return;
    }
    if (auto failure = audioEncoder->encode(*sample->audio(), ns,
                                            sinkFor(audioEncoder->context(), audioStream))) {
        fail(*failure);
    }
}

void WriterCore::flushFragmentIfDue() {
    CHECK_SEQUENCE(encoderStage->isCurrent());
    if (!muxer->fragmentDue()) {
        return;
    }
    auto fragment = muxer->flushFragment();
    if (!fragment) {
        fail(fragment.failure());
        return;
    }
    queueForDisk(std::move(*fragment));
}

bool WriterCore::appendStalled() const {
    const std::int64_t started = appendStartedNs;
    return started != 0 &&
           static_cast<double>(steadyNanoseconds() - started) > kStalledAppendSeconds * 1e9;
}

void WriterCore::queueForDisk(FragmentedMp4Muxer::Bytes chunk) {
    const auto size = static_cast<std::int64_t>(chunk.size());
    if (appendStalled() || diskBacklogBytes + size > diskBacklogCapBytes) {
        // Holding more would grow memory for as long as the disk stalls: the recording
        // ends here, with what reached the disk.
        fail(Failure{kDiskNotKeepingUp});
        return;
    }
    diskBacklogBytes += size;
    fileStage->async([this, chunk = std::move(chunk)]() mutable { store(std::move(chunk)); });
}

void WriterCore::store(FragmentedMp4Muxer::Bytes chunk) {
    CHECK_SEQUENCE(fileStage->isCurrent());
    struct Written {  // however the append ends, it no longer waits for the disk
        WriterCore& core;
        std::int64_t size;
        ~Written() {
            core.appendStartedNs = 0;
            core.diskBacklogBytes -= size;
        }
    } written{*this, static_cast<std::int64_t>(chunk.size())};
    if (!writing()) {
        return;
    }
    appendStartedNs = steadyNanoseconds();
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

void WriterCore::finish(std::function<void()> completion) {
    auto once = std::make_shared<CompletionOnce>(std::move(completion));
    converterStage->async([this, once] {
        encoderStage->async([this, once] {
            FragmentedMp4Muxer::Bytes tail = finishEncoding();
            diskBacklogBytes += static_cast<std::int64_t>(tail.size());
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> fileFinished = done->get_future();
            fileStage->async([this, tail = std::move(tail), once, done]() mutable {
                finishFile(std::move(tail));
                done->set_value();
                (*once)();
            });
            // The encoder stage has nothing left to do: it watches the file stage, so that
            // a stalled disk cannot hold the finish.
            while (fileFinished.wait_for(std::chrono::milliseconds(100)) !=
                   std::future_status::ready) {
                if (appendStalled()) {
                    fail(Failure{kDiskNotKeepingUp});
                    (*once)();
                    return;
                }
            }
        });
    });
}

FragmentedMp4Muxer::Bytes WriterCore::finishEncoding() {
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

void WriterCore::finishFile(FragmentedMp4Muxer::Bytes tail) {
    CHECK_SEQUENCE(fileStage->isCurrent());
    store(std::move(tail));
    if (writing()) {
        // A file that someone removed or replaced is not the recording at the path: the
        // path holds another file, or nothing, and no success may name it.
        if (auto moved = file->stillAtOutputPath()) {
            fail(*moved);
        }
    }
    if (!writing()) {
        // Unpublished, the file goes and an older one stays; published, it keeps every
        // fragment that reached the disk whole.
        file->abandon();
        return;
    }
    common::MutexLock lock(stateMutex);
    status = WriterStatus::completed;
}

}  // namespace platform::media_writer

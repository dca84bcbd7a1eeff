#include "platform/media_writer/writer_core.h"

namespace platform::media_writer {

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
    // The stages exist before anyone can see the writer writing and queue work for them.
    fileStage.emplace("tessaloop.writer.file");
    encoderStage.emplace("tessaloop.writer.encode");
    converterStage.emplace("tessaloop.writer.convert");
    std::lock_guard lock(stateMutex);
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
    if (!audioEncoder || !writing()) {
        return;
    }
    if (auto failure = audioEncoder->encode(*sample->audio(), ns,
                                            sinkFor(audioEncoder->context(), audioStream))) {
        fail(*failure);
    }
}

void WriterCore::flushFragmentIfDue() {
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

void WriterCore::store(FragmentedMp4Muxer::Bytes chunk) {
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

void WriterCore::finish(std::function<void()> completion) {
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

FragmentedMp4Muxer::Bytes WriterCore::finishEncoding() {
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
    std::lock_guard lock(stateMutex);
    status = WriterStatus::completed;
}

}  // namespace platform::media_writer

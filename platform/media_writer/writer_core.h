// What the FFmpeg writer, its inputs and its adaptor share: the three serial stages of a
// writer, each owning its part. The converter stage turns BGRA frames into 4:2:0 pictures
// (PictureConverter), the encoder stage encodes (VideoEncoder, AacEncoder) and muxes them
// into fragments (FragmentedMp4Muxer), and the file stage writes each fragment to disk and
// syncs it (FragmentFile), so that a slow disk never holds up the encoder. Work passes from
// stage to stage in order, and so does finishing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/mutex.h"
#include "platform/media_writer/aac_encoder.h"
#include "platform/media_writer/asset_writer.h"
#include "platform/media_writer/fragment_file.h"
#include "platform/media_writer/fragmented_mp4_muxer.h"
#include "platform/media_writer/picture_converter.h"
#include "platform/media_writer/video_encoder.h"
#include "platform/media_writer/writer_inputs.h"
#include "platform/serial_queue.h"

namespace platform::media_writer {

// How far the disk may fall behind before the recording is given up, so that a stalled disk
// (a hung network share, a failing drive) neither grows memory nor holds the finish: the
// fragments waiting for the disk may hold kDiskBacklogSeconds of the configured bit rate
// (never less than kMinDiskBacklogBytes), and one append (a write and its syncs) may take
// kStalledAppendSeconds.
inline constexpr double kDiskBacklogSeconds = 8;
inline constexpr std::int64_t kMinDiskBacklogBytes = std::int64_t{4} << 20;
inline constexpr double kStalledAppendSeconds = 8;
inline constexpr const char* kDiskNotKeepingUp = "The disk is not keeping up with the recording";

struct WriterCore {
    WriterCore(std::unique_ptr<FragmentFile> f, std::unique_ptr<FragmentedMp4Muxer> m)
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

    // Bytes queued for the file stage and not yet written, and when the append under way
    // began (steady clock, nanoseconds; 0 while none is).
    std::atomic<std::int64_t> diskBacklogBytes{0};
    std::atomic<std::int64_t> appendStartedNs{0};
    std::int64_t diskBacklogCapBytes = kMinDiskBacklogBytes;  // set by open()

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

    // Opens the encoders, writes the header into the still unpublished file and starts the
    // stages; why not, on failure.
    std::optional<Failure> open();
    void queueVideo(PixelBufferPtr buffer, std::optional<Placement> placement, std::int64_t ns);
    void queueAudio(SampleBufferPtr sample, std::int64_t ns);
    // Finishes the file and calls `completion` once: when the file stage is done, or as
    // soon as an append of a stalled disk has taken kStalledAppendSeconds (the writer has
    // then failed, and the file keeps what reached the disk whole).
    void finish(std::function<void()> completion);

  private:
    using SharedPicture = std::shared_ptr<AVFrame>;

    PacketSink sinkFor(const AVCodecContext& encoder, AVStream* stream);
    void convert(const PixelBufferPtr& buffer, const std::optional<Placement>& placement,
                 std::int64_t ns);
    void encodeVideo(const SharedPicture& picture, std::int64_t ns);
    void encodeAudio(const SampleBufferPtr& sample, std::int64_t ns);
    void flushFragmentIfDue();
    // Queues `chunk` for the file stage, unless the disk is too far behind: the writer
    // then fails instead.
    void queueForDisk(FragmentedMp4Muxer::Bytes chunk);
    bool appendStalled() const;
    void store(FragmentedMp4Muxer::Bytes chunk);
    FragmentedMp4Muxer::Bytes finishEncoding();
    void finishFile(FragmentedMp4Muxer::Bytes tail);
};

}  // namespace platform::media_writer

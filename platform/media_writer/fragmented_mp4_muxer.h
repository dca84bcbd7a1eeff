// MPEG-4 in fragments of about a second, produced as chunks of bytes for a FragmentFile:
// the header (the file type and a movie box that lists the tracks), then one chunk per
// fragment (a 'moof' box and the 'mdat' box it describes), then the last fragment with
// the fragment index ('mfra') that lets players seek. Every chunk is a run of whole boxes,
// and the file is playable after each one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media_writer/ffmpeg_handles.h"

namespace platform::media_writer {

class FragmentedMp4Muxer {
  public:
    using Bytes = std::vector<std::uint8_t>;
    // Video time in one fragment: the most a crash or a power cut can take from the end
    // of a recording, besides the frames still inside the encoder.
    static constexpr double kFragmentSeconds = 1.0;

    static Result<std::unique_ptr<FragmentedMp4Muxer>> make();
    ~FragmentedMp4Muxer();
    FragmentedMp4Muxer(const FragmentedMp4Muxer&) = delete;
    FragmentedMp4Muxer& operator=(const FragmentedMp4Muxer&) = delete;

    // Whether encoders must put their parameter sets in the header (MP4 wants that).
    bool wantsGlobalHeaders() const;
    // A track for what `encoder` makes; null on failure. Before writeHeader only.
    AVStream* addStream(const AVCodecContext& encoder);
    // The header's bytes.
    Result<Bytes> writeHeader();
    // Writes one packet of `stream`, its times in `encoderTimeBase`. A video packet is held
    // until the next one comes, which gives it its real duration (the step to the next
    // one's decode time): the last sample of a fragment then ends exactly where the next
    // fragment begins, and times in the file stay the source's across boundaries.
    std::optional<Failure> write(AVPacket& packet, AVRational encoderTimeBase, AVStream& stream);
    // True once the fragment being built holds kFragmentSeconds of video.
    bool fragmentDue() const;
    // The bytes of the fragment being built, which the next one follows.
    Result<Bytes> flushFragment();
    // The last fragment and the fragment index. The held video packet goes in with the
    // duration of the step before it.
    Result<Bytes> finish();

  private:
    struct Key {};  // only make() constructs

  public:
    FragmentedMp4Muxer(Key, AVFormatContext* output, AVIOContext* io);

  private:
    static int collect(void* opaque, std::uint8_t* bytes, int size);
    // What the muxer wrote since the last take.
    Result<Bytes> take();
    // Writes the held video packet, lasting `duration` when it is positive.
    std::optional<Failure> writeHeldVideo(std::int64_t duration);

    AVFormatContext* output_;
    AVIOContext* io_;
    Bytes written_;  // what the muxer wrote since the last take
    AVStream* videoStream_ = nullptr;
    std::int64_t fragmentStartDts_ = AV_NOPTS_VALUE;  // of its first video packet
    std::int64_t lastVideoDts_ = AV_NOPTS_VALUE;
    PacketPtr heldVideo_;
    bool videoHeld_ = false;              // whether heldVideo_ holds a packet
    std::int64_t lastVideoDuration_ = 0;  // of the last video packet written
};

}  // namespace platform::media_writer

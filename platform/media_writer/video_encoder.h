// H.264 at the High profile with libx264, set up to keep a phone-sized 60 fps source in
// real time on two cores.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/media_writer/asset_writer.h"
#include "platform/media_writer/ffmpeg_handles.h"
#include "platform/media_writer/packet_sink.h"

namespace platform::media_writer {

class VideoEncoder {
  public:
    struct Opened {
        std::unique_ptr<VideoEncoder> encoder;  // null on failure
        std::string error;
    };
    // An encoder for 4:2:0 pictures of the settings' size (BT.601 coefficients, video
    // range: what PictureConverter makes). `globalHeader`: the parameter sets go into
    // the file header rather than into the stream, as MP4 wants.
    static Opened open(const VideoSettings& settings, bool globalHeader);

    const AVCodecContext& context() const { return *context_; }
    // Encodes `picture`, `ns` nanoseconds after the session start, and hands every packet
    // that is ready to `sink`. Distinct times that round to one tick stay in order.
    std::optional<std::string> encode(AVFrame& picture, std::int64_t ns, const PacketSink& sink);
    // Hands the packets still inside the encoder to `sink`, at the end of the recording.
    std::optional<std::string> finish(const PacketSink& sink);

    explicit VideoEncoder(CodecContextPtr context) : context_(std::move(context)) {}

  private:
    CodecContextPtr context_;
    PacketPtr packet_{av_packet_alloc()};
    std::int64_t lastPts_ = AV_NOPTS_VALUE;
};

}  // namespace platform::media_writer

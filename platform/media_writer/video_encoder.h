// H.264 at the High profile with libx264, set up to keep a phone-sized 60 fps source in
// real time on two cores.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/media_writer/asset_writer.h"
#include "platform/media_writer/ffmpeg_handles.h"
#include "platform/media_writer/packet_sink.h"

namespace platform::media_writer {

class VideoEncoder {
  public:
    // An encoder for 4:2:0 pictures of the settings' size (BT.601 coefficients, video
    // range: what PictureConverter makes). `globalHeader`: the parameter sets go into
    // the file header rather than into the stream, as MP4 wants.
    static Result<std::unique_ptr<VideoEncoder>> open(const VideoSettings& settings,
                                                      bool globalHeader);

    const AVCodecContext& context() const { return *context_; }
    // Encodes `picture`, `ns` nanoseconds after the session start, and hands every packet
    // that is ready to `sink`. Distinct times that round to one tick stay in order.
    std::optional<Failure> encode(AVFrame& picture, std::int64_t ns, const PacketSink& sink);
    // Hands the packets still inside the encoder to `sink`, at the end of the recording.
    std::optional<Failure> finish(const PacketSink& sink);

    explicit VideoEncoder(CodecContextPtr context) : context_(std::move(context)) {}

  private:
    CodecContextPtr context_;
    PacketPtr packet_{av_packet_alloc()};
    std::int64_t lastPts_ = AV_NOPTS_VALUE;
};

}  // namespace platform::media_writer

// Where an encoder hands its packets: the muxer, in the order they come out.
#pragma once

#include <functional>
#include <optional>

#include "platform/media_writer/ffmpeg_handles.h"

namespace platform::media_writer {

// Takes one encoded packet (its times in the encoder's time base); why that failed, or
// nullopt.
using PacketSink = std::function<std::optional<Failure>(AVPacket& packet)>;

// Hands every packet that `encoder` has ready to `sink`, through `packet`.
inline std::optional<Failure> drainPackets(AVCodecContext& encoder, AVPacket& packet,
                                           const PacketSink& sink) {
    while (true) {
        const int r = avcodec_receive_packet(&encoder, &packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return std::nullopt;
        }
        if (r < 0) {
            return failureOf(r);
        }
        auto failure = sink(packet);
        av_packet_unref(&packet);
        if (failure) {
            return failure;
        }
    }
}

}  // namespace platform::media_writer

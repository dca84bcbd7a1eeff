#include "platform/speech/ffmpeg_audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <functional>
#include <memory>

#include "platform/ffmpeg/handles.h"

namespace platform::speech {

namespace {

struct ResamplerFreer {
    void operator()(SwrContext* resampler) const { swr_free(&resampler); }
};

struct DictionaryFreer {
    void operator()(AVDictionary** dictionary) const { av_dict_free(dictionary); }
};

using FormatPtr = platform::ffmpeg::InputPtr;
using CodecPtr = platform::ffmpeg::CodecContextPtr;
using platform::ffmpeg::FramePtr;
using platform::ffmpeg::PacketPtr;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFreer>;

// An opened audio stream with its decoder.
struct AudioDecoder {
    FormatPtr format;
    CodecPtr codec;
    int streamIndex = -1;
};

std::optional<AudioDecoder> openAudioDecoder(const std::string& path) {
    // Only local files may be opened: a playlist or reference file must not make the reader
    // fetch anything over the network.
    AVDictionary* rawOptions = nullptr;
    av_dict_set(&rawOptions, "protocol_whitelist", "file", 0);
    std::unique_ptr<AVDictionary*, DictionaryFreer> options(&rawOptions);
    AVFormatContext* rawFormat = nullptr;
    if (avformat_open_input(&rawFormat, path.c_str(), nullptr, &rawOptions) < 0) {
        return std::nullopt;
    }
    AudioDecoder decoder;
    decoder.format.reset(rawFormat);
    if (avformat_find_stream_info(decoder.format.get(), nullptr) < 0) {
        return std::nullopt;
    }
    const AVCodec* codec = nullptr;
    decoder.streamIndex =
        av_find_best_stream(decoder.format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (decoder.streamIndex < 0 || codec == nullptr) {
        return std::nullopt;
    }
    decoder.codec.reset(avcodec_alloc_context3(codec));
    if (!decoder.codec) {
        return std::nullopt;
    }
    const AVStream* stream = decoder.format->streams[decoder.streamIndex];
    if (avcodec_parameters_to_context(decoder.codec.get(), stream->codecpar) < 0) {
        return std::nullopt;
    }
    if (decoder.codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        // A raw PCM WAV names no layout: take the default for its channel count.
        const int channels = decoder.codec->ch_layout.nb_channels;
        av_channel_layout_uninit(&decoder.codec->ch_layout);
        av_channel_layout_default(&decoder.codec->ch_layout, channels);
    }
    if (avcodec_open2(decoder.codec.get(), codec, nullptr) < 0) {
        return std::nullopt;
    }
    return decoder;
}

// Feeds every decoded frame of the stream to `onFrame` until the stream ends or
// `onFrame` returns false. Returns false when decoding fails.
bool decodeFrames(AudioDecoder& decoder, const std::function<bool(const AVFrame&)>& onFrame) {
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) {
        return false;
    }
    bool draining = false;
    while (true) {
        if (!draining) {
            const int read = av_read_frame(decoder.format.get(), packet.get());
            if (read < 0) {
                draining = true;
                if (avcodec_send_packet(decoder.codec.get(), nullptr) < 0) {
                    return false;
                }
            } else {
                const bool ours = packet->stream_index == decoder.streamIndex;
                const int sent = ours ? avcodec_send_packet(decoder.codec.get(), packet.get()) : 0;
                av_packet_unref(packet.get());
                if (sent < 0 && sent != AVERROR_INVALIDDATA) {
                    return false;
                }
            }
        }
        while (true) {
            const int received = avcodec_receive_frame(decoder.codec.get(), frame.get());
            if (received == AVERROR(EAGAIN)) {
                break;
            }
            if (received == AVERROR_EOF) {
                return true;
            }
            if (received < 0) {
                return false;
            }
            const bool keepGoing = onFrame(*frame);
            av_frame_unref(frame.get());
            if (!keepGoing) {
                return true;
            }
        }
    }
}

}  // namespace

void silenceFfmpegLogging() {
    av_log_set_level(AV_LOG_QUIET);
}

FfmpegAudioFileReader::FfmpegAudioFileReader(double countLimitSeconds)
    : countLimitSeconds_(countLimitSeconds) {
    silenceFfmpegLogging();
}

std::optional<AudioFileInfo> FfmpegAudioFileReader::open(const std::string& path) {
    std::optional<AudioDecoder> decoder = openAudioDecoder(path);
    if (!decoder) {
        return std::nullopt;
    }
    AudioFileInfo info;
    info.sampleRate = decoder->codec->sample_rate;
    const double limitFrames = std::ceil(countLimitSeconds_ * std::max(info.sampleRate, 1.0));
    const bool decoded = decodeFrames(*decoder, [&](const AVFrame& frame) {
        info.length += frame.nb_samples;
        return static_cast<double>(info.length) <= limitFrames;
    });
    if (!decoded) {
        return std::nullopt;
    }
    return info;
}

std::optional<std::vector<std::int16_t>> readSpeechSamples(const std::string& path) {
    std::optional<AudioDecoder> decoder = openAudioDecoder(path);
    if (!decoder) {
        return std::nullopt;
    }
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* rawResampler = nullptr;
    if (swr_alloc_set_opts2(&rawResampler, &mono, AV_SAMPLE_FMT_S16, kSpeechSampleRate,
                            &decoder->codec->ch_layout, decoder->codec->sample_fmt,
                            decoder->codec->sample_rate, 0, nullptr) < 0) {
        return std::nullopt;
    }
    ResamplerPtr resampler(rawResampler);
    if (swr_init(resampler.get()) < 0) {
        return std::nullopt;
    }
    std::vector<std::int16_t> samples;
    bool failed = false;
    const auto convert = [&](const std::uint8_t** input, int inputFrames) {
        const int room = swr_get_out_samples(resampler.get(), inputFrames);
        if (room <= 0) {
            return;
        }
        const std::size_t at = samples.size();
        samples.resize(at + static_cast<std::size_t>(room));
        std::uint8_t* output = reinterpret_cast<std::uint8_t*>(samples.data() + at);
        const int converted = swr_convert(resampler.get(), &output, room, input, inputFrames);
        if (converted < 0) {
            failed = true;
            samples.resize(at);
            return;
        }
        samples.resize(at + static_cast<std::size_t>(converted));
    };
    const bool decoded = decodeFrames(*decoder, [&](const AVFrame& frame) {
        convert(const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
        return !failed;
    });
    convert(nullptr, 0);  // flush what the resampler holds back
    if (!decoded || failed) {
        return std::nullopt;
    }
    return samples;
}

}  // namespace platform::speech

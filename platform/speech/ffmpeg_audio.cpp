#include "platform/speech/ffmpeg_audio.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/ffmpeg/handles.h"
#include "platform/ffmpeg/media_file.h"
#include "platform/ffmpeg/stream_decoder.h"

namespace platform::speech {

namespace {

// The decoder of the file's best audio stream, or null when there is none.
std::unique_ptr<ffmpeg::StreamDecoder> openAudioDecoder(const std::string& path) {
    auto opened = ffmpeg::openMediaFile(path);
    if (!opened) {
        return nullptr;
    }
    const int streamIndex =
        av_find_best_stream(&(*opened)->format(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex < 0) {
        return nullptr;
    }
    ffmpeg::DecoderSettings settings;
    // A damaged packet costs its few milliseconds of sound, not the chunk.
    settings.skipDamagedPackets = true;
    auto decoder = ffmpeg::StreamDecoder::open(std::move(*opened), streamIndex, settings);
    return decoder ? std::move(*decoder) : nullptr;
}

// Feeds every decoded frame of the stream to `onFrame` until the stream ends or
// `onFrame` returns false. Returns false when reading or decoding fails.
bool decodeFrames(ffmpeg::StreamDecoder& decoder,
                  const std::function<bool(const AVFrame&)>& onFrame) {
    ffmpeg::FramePtr frame(av_frame_alloc());
    if (!frame) {
        return false;
    }
    for (;;) {
        const int received = decoder.receive(*frame);
        if (received == AVERROR_EOF) {
            return true;
        }
        if (received < 0) {
            return false;
        }
        if (!onFrame(*frame)) {
            return true;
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
    const std::unique_ptr<ffmpeg::StreamDecoder> decoder = openAudioDecoder(path);
    if (!decoder) {
        return std::nullopt;
    }
    AudioFileInfo info;
    info.sampleRate = decoder->codec().sample_rate;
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
    const std::unique_ptr<ffmpeg::StreamDecoder> decoder = openAudioDecoder(path);
    if (!decoder) {
        return std::nullopt;
    }
    const AVCodecContext& codec = decoder->codec();
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    AVChannelLayout input{};
    if (av_channel_layout_copy(&input, &codec.ch_layout) < 0) {
        return std::nullopt;
    }
    SwrContext* rawResampler = nullptr;
    const int made = swr_alloc_set_opts2(&rawResampler, &mono, AV_SAMPLE_FMT_S16, kSpeechSampleRate,
                                         &input, codec.sample_fmt, codec.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&input);
    if (made < 0) {
        return std::nullopt;
    }
    ffmpeg::ResamplerPtr resampler(rawResampler);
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

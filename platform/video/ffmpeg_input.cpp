#include "platform/video/ffmpeg_handles.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace platform::video::ffmpeg {

namespace {

// FFmpeg renders plain text files (ANSI art and its relatives) as a video; a text file
// is not a video to these tools.
bool rendersText(AVCodecID codec) {
    return codec == AV_CODEC_ID_ANSI || codec == AV_CODEC_ID_BINTEXT || codec == AV_CODEC_ID_XBIN ||
           codec == AV_CODEC_ID_IDF;
}

}  // namespace

OpenedInput openInput(const std::string& path) {
    // The tools speak only through their own standard streams.
    av_log_set_level(AV_LOG_QUIET);

    // The argument is a file path: the "file:" prefix and the protocol whitelist keep a
    // name with a colon (or a playlist inside the file) from reaching any other protocol.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* opened = nullptr;
    const std::string url = "file:" + path;
    int result = avformat_open_input(&opened, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0) {
        return {nullptr, result};  // avformat_open_input freed the context
    }
    FormatContext context(opened);
    result = avformat_find_stream_info(context.get(), nullptr);
    if (result < 0) {
        return {nullptr, result};
    }
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        if (rendersText(context->streams[i]->codecpar->codec_id)) {
            return {nullptr, AVERROR_INVALIDDATA};
        }
    }
    return {std::move(context), 0};
}

int firstVideoStreamIndex(const AVFormatContext& context) {
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        const AVStream* stream = context.streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace platform::video::ffmpeg

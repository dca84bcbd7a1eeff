#include "platform/ffmpeg/media_file.h"

#include "platform/ffmpeg/handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace platform::ffmpeg {

namespace {

constexpr int kIoBufferBytes = 32 * 1024;

// The descriptor of the regular file at `path`, opened for reading; or -1 with
// `error` set. The path is looked at before it is opened, so that a FIFO is never
// waited on and a device never opened; O_NONBLOCK covers a path swapped in between,
// and the opened file is checked again.
int openRegularFile(const std::string& path, int& error) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
        error = AVERROR(errno);
        return -1;
    }
    if (!S_ISREG(named.st_mode)) {
        error = AVERROR(S_ISDIR(named.st_mode) ? EISDIR : EINVAL);
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = AVERROR(errno);
        return -1;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        error = AVERROR(EINVAL);
        return -1;
    }
    return fd;
}

// The file path that a URL the demuxer asks for names: a plain path, or a "file:"
// URL. nullopt for any other protocol.
std::optional<std::string> localPath(const char* url) {
    const std::string_view text(url);
    if (text.rfind("file:", 0) == 0) {
        return std::string(text.substr(5));
    }
    // A scheme is a letter, then letters, digits, '+', '-' or '.', then ':'.
    std::size_t i = 0;
    const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (i < text.size() && isAlpha(text[i])) {
        ++i;
        while (i < text.size() && (isAlpha(text[i]) || (text[i] >= '0' && text[i] <= '9') ||
                                   text[i] == '+' || text[i] == '-' || text[i] == '.')) {
            ++i;
        }
        if (i < text.size() && text[i] == ':') {
            return std::nullopt;
        }
    }
    return std::string(text);
}

// FFmpeg renders plain text files (ANSI art and its relatives) as a video; a text file
// is not media to these tools.
bool rendersText(AVCodecID codec) {
    return codec == AV_CODEC_ID_ANSI || codec == AV_CODEC_ID_BINTEXT || codec == AV_CODEC_ID_XBIN ||
           codec == AV_CODEC_ID_IDF;
}

}  // namespace

// A regular file read through an AVIOContext of its own, so that FFmpeg never opens a
// path itself.
class FileIo {
  public:
    // Takes over `fd`.
    explicit FileIo(int fd) : fd_(fd) {}

    static std::unique_ptr<FileIo> open(const std::string& path, int& error) {
        const int fd = openRegularFile(path, error);
        if (fd < 0) {
            return nullptr;
        }
        auto io = std::make_unique<FileIo>(fd);
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
        if (buffer != nullptr) {
            io->context_ =
                avio_alloc_context(buffer, kIoBufferBytes, 0, io.get(), readPacket, nullptr, seek);
        }
        if (io->context_ == nullptr) {
            av_free(buffer);
            error = AVERROR(ENOMEM);
            return nullptr;
        }
        return io;
    }

    ~FileIo() {
        if (context_ != nullptr) {
            av_freep(&context_->buffer);  // FFmpeg may have replaced the buffer it was given
            avio_context_free(&context_);
        }
        ::close(fd_);
    }
    FileIo(const FileIo&) = delete;
    FileIo& operator=(const FileIo&) = delete;

    AVIOContext* context() const { return context_; }

    std::int64_t sizeBytes() const {
        struct stat now {};
        return ::fstat(fd_, &now) == 0 ? static_cast<std::int64_t>(now.st_size) : AVERROR(errno);
    }

    // Files the demuxer opens itself (a playlist's entries) follow the same rules.
    static int openNested(AVFormatContext*, AVIOContext** pb, const char* url, int flags,
                          AVDictionary**) {
        const std::optional<std::string> path = localPath(url);
        if ((flags & AVIO_FLAG_WRITE) != 0 || !path) {
            return AVERROR(EPERM);
        }
        int error = 0;
        std::unique_ptr<FileIo> io = open(*path, error);
        if (!io) {
            return error;
        }
        *pb = io->context();
        io.release();  // the demuxer owns it until closeNested
        return 0;
    }

    static int closeNested(AVFormatContext*, AVIOContext* pb) {
        if (pb != nullptr) {
            std::unique_ptr<FileIo> owned(static_cast<FileIo*>(pb->opaque));
        }
        return 0;
    }

  private:
    static int readPacket(void* opaque, std::uint8_t* buffer, int size) {
        const int fd = static_cast<FileIo*>(opaque)->fd_;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
            if (n > 0) {
                return static_cast<int>(n);
            }
            if (n == 0) {
                return AVERROR_EOF;
            }
            if (errno != EINTR) {
                return AVERROR(errno);
            }
        }
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        const auto* io = static_cast<FileIo*>(opaque);
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE) {
            return io->sizeBytes();
        }
        const off_t at = ::lseek(io->fd_, static_cast<off_t>(offset), whence);
        return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
    }

    const int fd_;
    AVIOContext* context_ = nullptr;
};

MediaFile::MediaFile(std::unique_ptr<FileIo> io, AVFormatContext* format)
    : io_(std::move(io)), format_(format) {}

MediaFile::~MediaFile() {
    avformat_close_input(&format_);  // leaves the caller's I/O context alone
}

std::int64_t MediaFile::sizeBytes() const {
    return io_->sizeBytes();
}

Result<std::unique_ptr<MediaFile>> openMediaFile(const std::string& path) {
    av_log_set_level(AV_LOG_QUIET);
    int error = 0;
    std::unique_ptr<FileIo> io = FileIo::open(path, error);
    if (!io) {
        return failureOf(error);
    }
    AVFormatContext* format = avformat_alloc_context();
    if (format == nullptr) {
        return failureOf(AVERROR(ENOMEM));
    }
    format->pb = io->context();
    format->io_open = FileIo::openNested;
    format->io_close2 = FileIo::closeNested;
    // FFmpeg opens nothing by itself: the file is read through our own I/O, and what
    // the demuxer asks for goes through openNested. A demuxer that would open files on
    // its own (the concat demuxer) finds no protocol it may use.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    // The name only labels the input (and gives the demuxer its extension).
    const std::string url = "file:" + path;
    int result = avformat_open_input(&format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0) {
        return failureOf(result);  // avformat_open_input freed the context
    }
    auto file = std::make_unique<MediaFile>(std::move(io), format);
    result = avformat_find_stream_info(format, nullptr);
    if (result < 0) {
        return failureOf(result);
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (rendersText(format->streams[i]->codecpar->codec_id)) {
            return failureOf(AVERROR_INVALIDDATA);
        }
    }
    return file;
}

}  // namespace platform::ffmpeg

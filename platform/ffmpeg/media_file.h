// Opening a local media file for FFmpeg's demuxers: the one way every reader of media
// (video frames, audio samples) opens its input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/failure.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace platform::ffmpeg {

class FileIo;  // a regular file read through FFmpeg's I/O layer

// A local file opened for reading with its streams probed: the file and the demuxer
// reading it, freed together.
class MediaFile {
  public:
    MediaFile(std::unique_ptr<FileIo> io, AVFormatContext* format);
    ~MediaFile();
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;

    AVFormatContext& format() const { return *format_; }
    // The file's size in bytes now.
    std::int64_t sizeBytes() const;

  private:
    std::unique_ptr<FileIo> io_;
    AVFormatContext* format_;  // opened on io_; closed before it
};

// Opens the file at `path`, which is always a file path and never a URL: "pipe:0" or
// "http://x" name files in the current folder. Only a regular file is opened; a folder,
// FIFO, device or socket is refused at once (before anything could wait for a writer
// or touch a device), and so is every other file the demuxer asks for while probing (a
// playlist's entries), which must also be regular files named by plain paths or
// "file:" URLs. A file holding a stream of FFmpeg's text-rendering codecs is refused
// too (FFmpeg would show any text file as an "ANSI art" video). Silences FFmpeg's log:
// the tools write nothing on standard error but their own lines. On failure, the text of
// FFmpeg's error code (errorText).
Result<std::unique_ptr<MediaFile>> openMediaFile(const std::string& path);

}  // namespace platform::ffmpeg

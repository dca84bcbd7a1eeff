// The movie file while it is recorded, kept playable through a crash or a power cut.
//
// Until publish() the file has no name (or, where the file system cannot make unnamed
// files, a hidden one beside the output path), so whatever is at the output path stays
// untouched. publish() puts it in place with one rename, replacing a regular file there
// and taking over its permission bits, owner and group. The file holds an exclusive
// advisory lock (flock) for as long as it is open, by which other recordings know it.
// Every append is made so that the file never shows a box it holds only part of: each
// fragment ('moof') and fragment index ('mfra') box is written disguised as a 'free' box,
// synced to disk, and only then given its real type. A reader of the file cut short at any
// byte, by SIGKILL or by a power cut, finds whole fragments only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace platform::media_writer {

class FragmentFile {
  public:
    // A new, still unpublished file in the folder of `outputPath`; the system's
    // description on failure.
    static Result<std::unique_ptr<FragmentFile>> create(const std::string& outputPath);

    // Closes the file; an unpublished one disappears.
    ~FragmentFile();
    FragmentFile(const FragmentFile&) = delete;
    FragmentFile& operator=(const FragmentFile&) = delete;

    // Appends `boxes`, a run of whole top-level MP4 boxes. On failure (a full disk, say)
    // the file is cut back to the end of its last complete append, and the system's
    // description is returned.
    std::optional<Failure> append(std::vector<std::uint8_t> boxes);
    // Syncs the file and puts it at the output path, unless outputPathRefusal() refuses
    // what is there now. Afterwards the output path's folder is synced too.
    std::optional<Failure> publish();
    bool published() const { return published_; }
    // Nullopt while the output path names this file; otherwise (the path was removed, or
    // another file was put there, or the file was never published) why not.
    std::optional<Failure> stillAtOutputPath() const;
    // Gives the file up: unpublished, it is removed; published, it keeps its complete
    // appends. Safe to call more than once.
    void abandon();

    // Bytes in the file after its last complete append.
    std::uint64_t size() const { return size_; }

  private:
    struct Key {};  // only create() constructs

  public:
    FragmentFile(Key, int fd, std::string outputPath, std::string hiddenPath);

  private:
    std::optional<Failure> writeAt(const std::uint8_t* bytes, std::size_t count,
                                   std::uint64_t offset);
    std::optional<Failure> linkUnnamedFile(std::string& linkedPath);

    int fd_;
    std::string outputPath_;
    std::string hiddenPath_;  // the hidden name, or empty for an unnamed file
    std::uint64_t size_ = 0;
    bool published_ = false;
};

// The hidden name in the folder of `outputPath` that a recording's file may carry before
// it is put in place: ".tessaloop-recording.<tag>.part".
std::string hiddenSiblingPath(const std::string& outputPath, const std::string& tag);

}  // namespace platform::media_writer

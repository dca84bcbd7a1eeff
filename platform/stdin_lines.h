// Reading standard input line by line on a detached thread of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// The longest control line kept, line feed not counted. A longer line is discarded up to
// its line feed, so that input without line feeds never grows the reader.
inline constexpr std::size_t kMaxControlLineBytes = 4096;

// Starts a detached thread that reads `fd` line by line (the line feed removed) and
// calls `onLine` for each line of at most kMaxControlLineBytes, then `onEnd` once at end
// of input or on a read error. Both callbacks run on that thread; they should only hand
// work to another queue or end the process. The work is linear in the input's length, and
// the memory held is at most one line of the cap, however long the input's lines are.
void startLineReader(int fd, std::function<void(std::string)> onLine, std::function<void()> onEnd);

// Cuts a stream of bytes into lines, keeping at most `maxLineBytes` of an unfinished one.
class LineSplitter {
  public:
    explicit LineSplitter(std::size_t maxLineBytes = kMaxControlLineBytes)
        : maxLineBytes_(maxLineBytes) {}

    // Calls `onLine` for every line that `bytes` finishes, in order; a line longer than
    // the cap is dropped, with everything up to its line feed.
    void feed(std::string_view bytes, const std::function<void(std::string)>& onLine);
    // At end of input: a last line without its line feed counts, unless it is over the cap.
    void finish(const std::function<void(std::string)>& onLine);
    // Bytes of the unfinished line that are kept: at most the cap.
    std::size_t pendingBytes() const { return pending_.size(); }

  private:
    std::size_t maxLineBytes_;
    std::string pending_;
    bool discarding_ = false;  // the current line is over the cap
};

}  // namespace platform

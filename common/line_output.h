// Writing whole lines to a file descriptor.
#pragma once

#include <string_view>

namespace common {

// Writes `text` followed by one line feed in a single write, so that a reader never
// sees half a line. Returns false when the descriptor refused the bytes.
bool writeLine(int fd, std::string_view text);

// Writes `bytes` as they are, retrying short writes. Returns false on failure.
bool writeAll(int fd, std::string_view bytes);

}  // namespace common

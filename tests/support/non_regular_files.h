// Paths that name something other than a regular file, for tests of tools that are
// given a path: opening one for reading could block (a FIFO), fail (a socket) or
// never end (a device).
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct NamedPath {
    std::string what;  // a short name, usable in a test name
    std::string path;
};

// A FIFO, a listening Unix socket, a link to the FIFO and a folder (each named like a
// media file), made in `folder` unless already there, and /dev/zero and /dev/null.
// The socket listens until the process ends.
std::vector<NamedPath> nonRegularFiles(const std::string& folder);

}  // namespace test_support

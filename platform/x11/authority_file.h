// The X authority file, from which libXau (under Xlib and libxcb) takes the cookie that
// a connection offers the server, and whether it is safe to let libXau read it.
#pragma once

#include <cstdint>
#include <string>

namespace platform::x11 {

// A real authority file holds a few dozen bytes for each display it has a cookie for.
inline constexpr std::int64_t kLargestAuthorityFileBytes = 1024 * 1024;

// The file libXau reads: $XAUTHORITY, else $HOME/.Xauthority; empty when there is none.
std::string authorityFilePath();

// False when `path` names something that is not a regular file of at most
// kLargestAuthorityFileBytes: libXau would wait for ever on a FIFO, read endless empty
// entries from a device such as /dev/zero (spinning at full speed), or scan a huge
// file. True for a path that names nothing (no cookie is offered then).
bool isUsableAuthorityFile(const std::string& path);

}  // namespace platform::x11

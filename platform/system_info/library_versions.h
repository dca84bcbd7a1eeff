// The versions of the libraries the tools run on, as each library reports itself at run
// time (so the figures are those of the installed shared libraries, not of the headers).
#pragma once

#include <map>
#include <string>

namespace platform::system_info {

// Library name -> version text, for every library that can tell its version.
std::map<std::string, std::string> libraryVersions();

}  // namespace platform::system_info

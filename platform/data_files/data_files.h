// Where the tools' data files live. An installed tool finds them relative to its own
// location (share/tessaloop beside its bin/ folder, under whatever prefix it was installed
// to, the build tree included); an environment variable may point elsewhere. No path of
// the build machine is compiled in. Every model the tools read is found through here.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform::data_files {

// Reads an environment variable; nullopt when unset. Injected where a test needs to choose.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the process environment.
std::optional<std::string> processEnvironment(const char* name);

// <prefix>/share/tessaloop for the running executable <prefix>/bin/<tool>; empty when the
// executable's path cannot be read.
std::string installedDataDirectory();

// <prefix>/share/tessaloop/models, the models installed beside the tools; empty when the
// executable's path cannot be read.
std::string installedModelsFolder();

// The folder where the tools keep what only saves time (the camera tool's packed face
// models): TESSALOOP_CACHE_DIR when it is an absolute path; none (empty) when it is set
// to "off"; else $XDG_CACHE_HOME/tessaloop, else $HOME/.cache/tessaloop; empty when
// none of these is an absolute path.
inline constexpr const char* kCacheFolderVariable = "TESSALOOP_CACHE_DIR";
std::string userCacheFolder(const EnvironmentLookup& environment = processEnvironment);

// The value of the environment variable `name` when it is set and not empty; empty otherwise.
std::string pathFromEnvironment(const char* name);

}  // namespace platform::data_files

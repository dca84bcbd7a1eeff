// The capabilities report of `tessaloop-info`: one JSON document that says what this
// installation of the tools can do on this machine: its version and build, each tool
// with its backend and library versions, the models found (path, size, whether their
// bytes match the hashes they are stored under) and which speech model each language
// gets, the languages, whether the X display answers with what the desktop tools need,
// and the cache folders with their sizes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "platform/model_hub/hub_cache.h"

namespace info {

using Environment = platform::model_hub::Environment;

struct BuildFacts {
    std::string version;
    std::string buildType;
    std::string compiler;
    bool sanitizers = false;
};

struct DisplayFacts {
    bool connects = false;  // a trusted connection to $DISPLAY
    bool record = false;    // the RECORD extension (keyboard shortcuts)
};

struct ReportServices {
    Environment environment;
    std::string binFolder;            // where the tools are
    std::string installedDataFolder;  // <prefix>/share/tessaloop
    BuildFacts build;
    std::map<std::string, std::string> libraryVersions;
    std::function<DisplayFacts()> display;
    bool verifyModels = true;  // hash each hub file (about a second a gigabyte)
};

common::json::Object capabilitiesReport(const ReportServices& services);

}  // namespace info

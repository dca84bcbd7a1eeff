// Where the speech model is found: the folder named by TESSALOOP_SPEECH_MODEL (or the
// model hub name it gives, looked up in the hub's download cache); else the default
// model for the language in the hub's download cache, or installed beside the tools
// (platform/data_files).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_files/data_files.h"
#include "platform/model_hub/hub_cache.h"

namespace engines::speech {

using platform::data_files::EnvironmentLookup;

// The models the set-up downloads and the tool uses when nothing else is named, best first
// for `language` (a model language code): whisper-base for every language but Chinese,
// which only whisper-small reads well enough.
std::vector<std::string_view> defaultModelNames(std::string_view language);

// The hub's download cache (platform/model_hub).
using platform::model_hub::hubCacheFolder;

// The folder of `modelName` ("owner/name") at the revision the cache's main reference
// names, or nullopt when the name is malformed or the cache holds no such revision.
std::optional<std::string> hubSnapshotFolder(const std::string& cacheFolder,
                                             std::string_view modelName);

// Whether `name` is a model hub name with its owner, "owner/name" (see
// platform::model_hub::isRepositoryId), so that it cannot leave the cache.
bool isModelName(std::string_view name);

// The speech model's folder for `language`, as described above, or nullopt when none is
// there. `installedFolder` is the models folder beside the tools (share/tessaloop/models).
std::optional<std::string> speechModelFolder(const EnvironmentLookup& environment,
                                             const std::string& installedFolder,
                                             std::string_view language);

}  // namespace engines::speech

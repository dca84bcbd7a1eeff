// Where the speech model is found: the folder named by TESSALOOP_SPEECH_MODEL (or the
// model hub name it gives, looked up in the hub's download cache); else the default
// model in the hub's download cache; else the folder installed beside the tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/speech/locale.h"

namespace platform::speech::whisper {

// The model the set-up downloads, and the one used when nothing else is named.
inline constexpr std::string_view kDefaultModelName = "openai/whisper-base";

// The hub's download cache: HF_HUB_CACHE, else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub. Nullopt without a home.
std::optional<std::string> hubCacheFolder(const EnvironmentLookup& environment);

// The folder of `modelName` ("owner/name") at the revision the cache's main reference
// names, or nullopt when the name is malformed or the cache holds no such revision.
std::optional<std::string> hubSnapshotFolder(const std::string& cacheFolder,
                                             std::string_view modelName);

// Whether `name` is a model hub name, "owner/name", made only of letters, digits and
// "-", "_", "." (never "." or ".." on its own), so that it cannot leave the cache.
bool isModelName(std::string_view name);

// share/tessaloop/models beside the folder that holds the running executable (for
// /usr/bin/tool, /usr/share/tessaloop/models).
std::string installedModelsFolder();

// The speech model's folder, as described above, or nullopt when none is there.
// `installedFolder` is the models folder beside the tools (share/tessaloop/models).
std::optional<std::string> speechModelFolder(const EnvironmentLookup& environment,
                                             const std::string& installedFolder);

}  // namespace platform::speech::whisper

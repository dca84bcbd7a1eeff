// The model hub's download cache, where every model the tools fetch from the hub is found,
// laid out as the hub's own client keeps it:
//   <cache>/models--<owner>--<name>/blobs/<hash>            each file's bytes, named by hash
//   <cache>/models--<owner>--<name>/snapshots/<commit>/<f>  links to ../../blobs/<hash>
//   <cache>/models--<owner>--<name>/refs/<revision>         the commit a revision names
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/data_files/data_files.h"

namespace platform::model_hub {

using Environment = data_files::EnvironmentLookup;

// $HF_HUB_CACHE, else $HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub, else
// $HOME/.cache/huggingface/hub; nullopt without any of them. Empty values count as unset.
std::optional<std::string> hubCacheFolder(const Environment& environment);

// $HF_ENDPOINT without a trailing slash, else https://huggingface.co.
std::string hubEndpoint(const Environment& environment);

// Whether `id` names a model: "name" or "owner/name", each of letters, digits, "-", "_"
// and "." (never "." or ".." alone), so that it cannot leave the cache.
bool isRepositoryId(std::string_view id);

// Whether `path` is a file name inside a repository: relative parts without "." or "..".
bool isRepositoryFile(std::string_view path);

// "models--owner--name".
std::string repositoryFolderName(std::string_view id);

// The snapshot folder that refs/<revision> names (a commit: up to 64 lower-case hex
// digits), when the cache holds it.
std::optional<std::string> snapshotFolder(const std::string& cache, std::string_view id,
                                          std::string_view revision = "main");

}  // namespace platform::model_hub

#include "platform/model_hub/hub_cache.h"

#include <filesystem>
#include <fstream>

namespace platform::model_hub {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> nonEmpty(const Environment& environment, const char* name) {
    std::optional<std::string> value = environment(name);
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

bool isNamePart(std::string_view part) {
    if (part.empty() || part == "." || part == ".." || part.size() > 96) {
        return false;
    }
    for (char c : part) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A commit as the hub names it in refs/.
bool isCommit(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> hubCacheFolder(const Environment& environment) {
    if (auto cache = nonEmpty(environment, "HF_HUB_CACHE")) {
        return *cache;
    }
    if (auto home = nonEmpty(environment, "HF_HOME")) {
        return *home + "/hub";
    }
    if (auto cache = nonEmpty(environment, "XDG_CACHE_HOME")) {
        return *cache + "/huggingface/hub";
    }
    if (auto home = nonEmpty(environment, "HOME")) {
        return *home + "/.cache/huggingface/hub";
    }
    return std::nullopt;
}

std::string hubEndpoint(const Environment& environment) {
    std::string endpoint = nonEmpty(environment, "HF_ENDPOINT").value_or("https://huggingface.co");
    while (!endpoint.empty() && endpoint.back() == '/') {
        endpoint.pop_back();
    }
    return endpoint;
}

bool isRepositoryId(std::string_view id) {
    const std::size_t slash = id.find('/');
    if (slash == std::string_view::npos) {
        return isNamePart(id);
    }
    return isNamePart(id.substr(0, slash)) && isNamePart(id.substr(slash + 1));
}

bool isRepositoryFile(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.size() > 1024) {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." ||
            part.find('\0') != std::string_view::npos) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string repositoryFolderName(std::string_view id) {
    std::string name = "models--";
    for (char c : id) {
        if (c == '/') {
            name += "--";
        } else {
            name += c;
        }
    }
    return name;
}

std::optional<std::string> snapshotFolder(const std::string& cache, std::string_view id,
                                          std::string_view revision) {
    if (!isRepositoryId(id)) {
        return std::nullopt;
    }
    const fs::path repository = fs::path(cache) / repositoryFolderName(id);
    if (!isRepositoryFile(revision)) {
        return std::nullopt;
    }
    // A ref holds one commit and a line feed; anything longer is no ref.
    std::ifstream ref(repository / "refs" / std::string(revision));
    char text[80] = {};
    ref.read(text, sizeof text);
    std::string commit(text, static_cast<std::size_t>(ref.gcount()));
    while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r')) {
        commit.pop_back();
    }
    if (!isCommit(commit)) {
        return std::nullopt;
    }
    const fs::path snapshot = repository / "snapshots" / commit;
    std::error_code ec;
    if (!fs::is_directory(snapshot, ec)) {
        return std::nullopt;
    }
    return snapshot.string();
}

}  // namespace platform::model_hub

#include "info/report.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

#include "platform/data_files/data_files.h"
#include "platform/digest/digest.h"

namespace info {

using platform::model_hub::hubCacheFolder;
using platform::model_hub::isRepositoryId;
using platform::model_hub::snapshotFolder;

namespace fs = std::filesystem;
using common::json::Array;
using common::json::Object;
using common::json::Value;

namespace {

constexpr const char* kSpeechFiles[] = {
    "config.json", "generation_config.json", "preprocessor_config.json",
    "vocab.json",  "added_tokens.json",      "model.safetensors"};
constexpr const char* kLandmarkFile = "shape_predictor_68_face_landmarks.dat";
constexpr const char* kSegmentationFiles[] = {"selfie_segmentation.tflite",
                                              "selfie_segmentation_landscape.tflite"};

std::optional<std::string> variable(const ReportServices& services, const char* name) {
    std::optional<std::string> value = services.environment(name);
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

std::int64_t sizeOf(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// Bytes in every regular file under `folder` (links not followed).
std::int64_t folderBytes(const fs::path& folder) {
    std::int64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
            total += sizeOf(it->path());
        }
    }
    return total;
}

// Whether a hub file matches the hash it is stored under: true or false when it is a
// link to blobs/<hash>, nullopt when nothing says what it should hash to.
std::optional<bool> matchesStoredHash(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(file, ec))) {
        return std::nullopt;
    }
    const std::string hash = fs::read_symlink(file, ec).filename().string();
    const auto kind = platform::digest::kindOfHash(hash);
    if (ec || !kind) {
        return std::nullopt;
    }
    const auto got = platform::digest::hashFile(fs::canonical(file, ec).string(), *kind);
    return got && *got == hash;
}

// One model folder or file: where, how large, and whether its bytes check out.
Object modelEntry(const std::string& name, const std::string& kind, const fs::path& path,
                  const std::vector<std::string>& files, const std::string& source, bool verify) {
    Object entry{{"name", name}, {"kind", kind}, {"path", path.string()}, {"source", source}};
    std::int64_t bytes = 0;
    Array missing;
    std::optional<bool> verified;
    bool anyChecked = false;
    bool allMatch = true;
    std::error_code ec;
    for (const std::string& file : files) {
        const fs::path full = files.size() == 1 && file.empty() ? path : path / file;
        if (!fs::is_regular_file(full, ec)) {
            missing.emplace_back(file);
            continue;
        }
        bytes += sizeOf(full);
        if (verify) {
            if (const std::optional<bool> match = matchesStoredHash(full)) {
                anyChecked = true;
                allMatch = allMatch && *match;
            }
        }
    }
    if (anyChecked) {
        verified = allMatch;
    }
    entry["bytes"] = bytes;
    entry["complete"] = missing.empty();
    if (!missing.empty()) {
        entry["missing"] = std::move(missing);
    }
    // null: nothing to check the bytes against (a plain folder, or not asked).
    entry["verified"] = verified ? Value(*verified) : Value(nullptr);
    return entry;
}

struct SpeechChoice {
    std::string name;  // hub name or folder
    fs::path folder;
    std::string source;
};

std::vector<std::string> speechFileList() {
    return {std::begin(kSpeechFiles), std::end(kSpeechFiles)};
}

// A speech model by hub name: the hub cache's snapshot, else the installed folder.
std::optional<SpeechChoice> speechModelNamed(const ReportServices& services,
                                             const std::string& name) {
    if (const auto cache = hubCacheFolder(services.environment)) {
        if (const auto snapshot = snapshotFolder(*cache, name)) {
            return SpeechChoice{name, *snapshot, "hub cache"};
        }
    }
    const std::string base = name.substr(name.find('/') + 1);
    const fs::path installed = fs::path(services.installedDataFolder) / "models" / base;
    std::error_code ec;
    if (!services.installedDataFolder.empty() && fs::is_directory(installed, ec)) {
        return SpeechChoice{name, installed, "installed"};
    }
    return std::nullopt;
}

// The model the speech tool takes for `language`, in the order it looks.
std::optional<SpeechChoice> speechModelFor(const ReportServices& services,
                                           const std::string& language) {
    if (const auto chosen = variable(services, "TESSALOOP_SPEECH_MODEL")) {
        if (!chosen->empty() && chosen->front() == '/') {
            std::error_code ec;
            if (fs::is_directory(*chosen, ec)) {
                return SpeechChoice{*chosen, *chosen, "TESSALOOP_SPEECH_MODEL"};
            }
            return std::nullopt;
        }
        if (!isRepositoryId(*chosen)) {
            return std::nullopt;
        }
        auto named = speechModelNamed(services, *chosen);
        if (named) {
            named->source += " (TESSALOOP_SPEECH_MODEL)";
        }
        return named;
    }
    const std::vector<std::string> order =
        language == "zh" ? std::vector<std::string>{"openai/whisper-small", "openai/whisper-base"}
                         : std::vector<std::string>{"openai/whisper-base", "openai/whisper-small"};
    for (const std::string& name : order) {
        if (auto found = speechModelNamed(services, name)) {
            return found;
        }
    }
    return std::nullopt;
}

// The languages a Whisper model knows: the keys "<|xx|>" of its generation configuration's
// lang_to_id; an English-only model has none and knows English.
Array modelLanguages(const fs::path& folder) {
    std::ifstream in(folder / "generation_config.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::set<std::string> languages;
    if (const auto document = common::json::readDocument(text.str())) {
        if (const Value* map = document->find("lang_to_id"); map && map->asObject()) {
            for (const auto& [key, id] : *map->asObject()) {
                if (key.size() > 4 && key.starts_with("<|") && key.ends_with("|>")) {
                    languages.insert(key.substr(2, key.size() - 4));
                }
            }
        }
    }
    if (languages.empty()) {
        languages.insert("en");
    }
    return Array(languages.begin(), languages.end());
}

Object tools(const ReportServices& services) {
    const auto& v = services.libraryVersions;
    const auto pick = [&](std::initializer_list<const char*> names) {
        Object picked;
        for (const char* name : names) {
            if (const auto found = v.find(name); found != v.end()) {
                picked[name] = found->second;
            }
        }
        return picked;
    };
    struct Tool {
        const char* name;
        const char* backend;
        Object libraries;
    };
    const Tool list[] = {
        {"tessaloop-ios-capture",
         "virtual capture devices (TESSALOOP_VIRTUAL_DEVICES); MP4 with H.264 (libx264) and AAC",
         pick({"FFmpeg", "libavcodec", "libavformat", "libavutil", "libswscale", "libswresample"})},
        {"tessaloop-camera-analysis",
         "dlib's HOG face detector and 68-point shape predictor, OpenCV solvePnP, FFmpeg decoding",
         pick({"dlib", "OpenCV", "FFmpeg", "libavcodec", "libavformat", "xxHash"})},
        {"tessaloop-system-speech", "Whisper models run by the project's own code on OpenBLAS",
         pick({"OpenBLAS", "FFmpeg", "libavcodec", "libavformat", "libswresample", "ICU", "OpenSSL",
               "zlib"})},
        {"velmora-window-resize", "X11 (Xlib, X-Resource) and an EWMH window manager",
         pick({"ICU"})},
        {"tessaloop-person-segmentation",
         "MediaPipe selfie segmentation networks (TensorFlow Lite files) on XNNPACK, FFmpeg "
         "decoding",
         pick({"FFmpeg", "libavcodec", "libavformat", "libswscale"})},
        {"tessaloop-shortcut-monitor", "X11 RECORD extension (libXtst) and xkbcommon", Object{}},
        {"tessaloop-info", "libcurl for model downloads, OpenSSL for their hashes",
         pick({"libcurl", "OpenSSL"})},
    };
    Object out;
    std::error_code ec;
    for (const Tool& tool : list) {
        const fs::path path = fs::path(services.binFolder) / tool.name;
        out[tool.name] = Object{{"backend", tool.backend},
                                {"libraries", tool.libraries},
                                {"path", path.string()},
                                {"present", fs::is_regular_file(path, ec)}};
    }
    return out;
}

std::optional<std::string> toolCacheFolder(const ReportServices& services) {
    std::string folder = platform::data_files::userCacheFolder(services.environment);
    return folder.empty() ? std::nullopt : std::optional(std::move(folder));
}

}  // namespace

Object capabilitiesReport(const ReportServices& services) {
    Object report;
    report["version"] = services.build.version;
    report["build"] = Object{{"compiler", services.build.compiler},
                             {"sanitizers", services.build.sanitizers},
                             {"type", services.build.buildType}};
    report["tools"] = tools(services);

    // Models.
    Array models;
    const std::string models_folder = services.installedDataFolder + "/models";
    std::set<std::string> seen;
    const auto addSpeech = [&](const SpeechChoice& choice) {
        if (seen.insert(choice.folder.string()).second) {
            models.emplace_back(modelEntry(choice.name, "speech", choice.folder, speechFileList(),
                                           choice.source, services.verifyModels));
        }
    };
    for (const char* name :
         {"openai/whisper-base", "openai/whisper-small", "openai/whisper-tiny"}) {
        if (const auto cache = hubCacheFolder(services.environment)) {
            if (const auto snapshot = snapshotFolder(*cache, name)) {
                addSpeech(SpeechChoice{name, *snapshot, "hub cache"});
            }
        }
        const fs::path installed = fs::path(models_folder) / std::string(name).substr(7);
        std::error_code ec;
        if (!services.installedDataFolder.empty() && fs::is_directory(installed, ec)) {
            addSpeech(SpeechChoice{name, installed, "installed"});
        }
    }
    const std::optional<SpeechChoice> forChinese = speechModelFor(services, "zh");
    const std::optional<SpeechChoice> forOthers = speechModelFor(services, "en");
    for (const auto& choice : {forChinese, forOthers}) {
        if (choice) {
            addSpeech(*choice);
        }
    }
    {
        std::string landmark = variable(services, "TESSALOOP_LANDMARK_MODEL").value_or("");
        std::string source = "TESSALOOP_LANDMARK_MODEL";
        std::error_code ec;
        if (landmark.empty()) {
            landmark = models_folder + "/" + kLandmarkFile;
            source = "installed";
            if (services.installedDataFolder.empty() || !fs::is_regular_file(landmark, ec)) {
                landmark = std::string("/usr/share/dlib/") + kLandmarkFile;
                source = "libdlib-data";
            }
        }
        models.emplace_back(modelEntry("dlib 68-point face landmarks", "face landmarks", landmark,
                                       {""}, source, services.verifyModels));
    }
    {
        std::string folder = variable(services, "TESSALOOP_SEGMENTATION_MODELS").value_or("");
        const std::string source = folder.empty() ? "installed" : "TESSALOOP_SEGMENTATION_MODELS";
        if (folder.empty()) {
            folder = models_folder;
        }
        models.emplace_back(
            modelEntry("MediaPipe selfie segmentation", "person segmentation", folder,
                       {std::begin(kSegmentationFiles), std::end(kSegmentationFiles)}, source,
                       services.verifyModels));
    }
    report["models"] = std::move(models);

    // Languages, and which speech model each gets.
    Object speech;
    const auto describe = [](const std::optional<SpeechChoice>& choice) -> Value {
        if (!choice) {
            return nullptr;
        }
        return Object{{"model", choice->name}, {"path", choice->folder.string()}};
    };
    speech["modelForChinese"] = describe(forChinese);
    speech["modelForOtherLanguages"] = describe(forOthers);
    speech["languages"] = forOthers ? modelLanguages(forOthers->folder) : Array{};
    if (forChinese && forChinese->name.find("whisper-small") == std::string::npos) {
        speech["advice"] =
            "Chinese is read by " + forChinese->name +
            ", which gets most characters wrong: tessaloop-info fetch openai/whisper-small";
    }
    report["speech"] = std::move(speech);

    // The X display.
    const std::optional<std::string> display = variable(services, "DISPLAY");
    Object x11{{"DISPLAY", display ? Value(*display) : Value(nullptr)}};
    const DisplayFacts facts = services.display ? services.display() : DisplayFacts{};
    x11["connects"] = facts.connects;
    x11["record"] = facts.record;
    report["display"] = std::move(x11);

    // Cache folders.
    Array caches;
    if (const auto folder = toolCacheFolder(services)) {
        Object entry{
            {"path", *folder},
            {"bytes", folderBytes(*folder)},
            {"use",
             "packed face models of tessaloop-camera-analysis; segmentation models of the set-up"}};
        Array packs;
        std::error_code ec;
        for (auto it = fs::directory_iterator(*folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if ((name.starts_with("face-models-") && name.ends_with(".pack")) ||
                name.starts_with("face-source-")) {
                packs.emplace_back(
                    Object{{"path", it->path().string()}, {"bytes", sizeOf(it->path())}});
            }
        }
        std::sort(packs.begin(), packs.end(), [](const Value& a, const Value& b) {
            return *a.find("path")->asString() < *b.find("path")->asString();
        });
        entry["facePacks"] = std::move(packs);
        caches.emplace_back(std::move(entry));
    }
    if (const auto hub = hubCacheFolder(services.environment)) {
        caches.emplace_back(Object{{"path", *hub},
                                   {"bytes", folderBytes(*hub)},
                                   {"use", "the model hub's download cache (speech models)"}});
    }
    report["caches"] = std::move(caches);
    return report;
}

}  // namespace info

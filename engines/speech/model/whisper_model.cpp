#include "engines/speech/model/whisper_model.h"

#include <sys/stat.h>

#include "engines/speech/model/cache_digest.h"

namespace engines::speech {

namespace {

// The text files of real models are at most a few megabytes; nothing larger is read.
constexpr std::size_t kMaxConfigBytes = 1 << 20;
constexpr std::size_t kMaxVocabularyBytes = 16 << 20;
constexpr std::size_t kMaxPreprocessorBytes = 8 << 20;

// A small model file's text; nullopt when it cannot be read, is larger than `maxBytes`,
// or came from the hub's cache and does not match the hash it is stored under.
std::optional<std::string> readModelText(const std::string& path, std::size_t maxBytes) {
    std::optional<std::string> text = readSmallFile(path, maxBytes);
    if (!text) {
        return std::nullopt;
    }
    const CacheCheck check = cacheCheckOf(path);
    if (check.kind == CacheCheck::Kind::uncheckable) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
    if (check.kind == CacheCheck::Kind::digest &&
        !matchesCacheDigest({bytes, text->size()}, check.digest)) {
        return std::nullopt;
    }
    return text;
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool hasModelFiles(const std::string& folder) {
    for (const char* name : kModelFileNames) {
        if (!isRegularFile(folder + "/" + name)) {
            return false;
        }
    }
    return true;
}

std::optional<std::map<std::string, int>> modelLanguages(const std::string& folder) {
    const auto config = readSmallFile(folder + "/config.json", kMaxConfigBytes);
    const auto generation = readSmallFile(folder + "/generation_config.json", kMaxConfigBytes);
    const auto added = readSmallFile(folder + "/added_tokens.json", kMaxConfigBytes);
    if (!config || !generation || !added) {
        return std::nullopt;
    }
    const auto special = readSpecialTokens(*added);
    if (!special) {
        return std::nullopt;
    }
    const std::optional<ModelConfig> model = readModelConfig(*config, *generation, *special);
    if (!model) {
        return std::nullopt;
    }
    return model->languages;
}

std::unique_ptr<WhisperModel> readWhisperModel(const std::string& folder,
                                               WeightPrecision precision) {
    VerifiedWeights nothingRemembered;
    return readWhisperModel(folder, nothingRemembered, precision);
}

std::unique_ptr<WhisperModel> readWhisperModel(const std::string& folder, VerifiedWeights& verified,
                                               WeightPrecision precision) {
    const auto config = readModelText(folder + "/config.json", kMaxConfigBytes);
    const auto generation = readModelText(folder + "/generation_config.json", kMaxConfigBytes);
    const auto preprocessor =
        readModelText(folder + "/preprocessor_config.json", kMaxPreprocessorBytes);
    const auto vocabulary = readModelText(folder + "/vocab.json", kMaxVocabularyBytes);
    const auto added = readModelText(folder + "/added_tokens.json", kMaxConfigBytes);
    if (!config || !generation || !preprocessor || !vocabulary || !added) {
        return nullptr;
    }
    // The vocabulary's size comes from the configuration, which names special tokens.
    const auto special = readSpecialTokens(*added);
    if (!special) {
        return nullptr;
    }
    std::optional<ModelConfig> modelConfig = readModelConfig(*config, *generation, *special);
    if (!modelConfig) {
        return nullptr;
    }
    std::optional<Tokenizer> tokenizer =
        Tokenizer::read(*vocabulary, *added, modelConfig->dimensions.vocabularySize);
    std::optional<MelFilters> filters =
        readMelFilters(*preprocessor, modelConfig->dimensions.melBins);
    if (!tokenizer || !filters) {
        return nullptr;
    }
    const std::string weightsPath = folder + "/model.safetensors";
    const CacheCheck check = cacheCheckOf(weightsPath);
    if (check.kind == CacheCheck::Kind::uncheckable) {
        return nullptr;
    }
    std::optional<ModelWeights> weights =
        readModelWeights(weightsPath, modelConfig->dimensions, precision);
    if (!weights) {
        return nullptr;
    }
    // Hashing reads the file again (from the file, not through the mapping, so that its
    // pages take no memory); remembered, it is skipped for as long as the file keeps the
    // identity it had.
    if (check.kind == CacheCheck::Kind::digest) {
        const FileIdentity& identity = weights->file.fileIdentity();
        if (!verified.contains(identity, check.digest)) {
            if (!matchesCacheDigest(weights->file.mappedFile(), check.digest)) {
                return nullptr;
            }
            verified.remember(identity, check.digest);
        }
    }
    return std::make_unique<WhisperModel>(WhisperModel{
        std::move(*modelConfig), std::move(*tokenizer), std::move(*filters), std::move(*weights)});
}

}  // namespace engines::speech

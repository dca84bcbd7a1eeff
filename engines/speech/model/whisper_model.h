// A Whisper model read from its folder: the files that the model hub publishes for it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engines/speech/audio/log_mel.h"
#include "engines/speech/model/model_config.h"
#include "engines/speech/model/model_weights.h"
#include "engines/speech/model/tokenizer.h"
#include "engines/speech/model/verified_weights.h"

namespace engines::speech {

// The files a model folder must hold.
inline constexpr const char* kModelFileNames[] = {
    "config.json", "generation_config.json", "preprocessor_config.json",
    "vocab.json",  "added_tokens.json",      "model.safetensors"};

// Whether `folder` holds every model file, each a regular file.
bool hasModelFiles(const std::string& folder);

// The languages a model folder names (its generation configuration), or nullopt when
// that cannot be read. A cheap read: the weights are not touched.
std::optional<std::map<std::string, int>> modelLanguages(const std::string& folder);

struct WhisperModel {
    ModelConfig config;
    Tokenizer tokenizer;
    MelFilters melFilters;
    ModelWeights weights;
};

// Reads the model in `folder`; null when a file is missing, too large for what it is,
// malformed, disagrees with the others, or came from the model hub's cache and does not
// match the hash it is stored under (or is held there in a form that names no hash).
// Weights that `verified` remembers as matching are not hashed again; weights newly found
// to match are added to it. The weight matrices are kept at `precision`.
std::unique_ptr<WhisperModel> readWhisperModel(
    const std::string& folder, VerifiedWeights& verified,
    WeightPrecision precision = WeightPrecision::asStored);
// The same, hashing every file.
std::unique_ptr<WhisperModel> readWhisperModel(
    const std::string& folder, WeightPrecision precision = WeightPrecision::asStored);

}  // namespace engines::speech

// Where the tests find the tiny generated models (tests/tiny-models/make_tiny_models.cpp),
// written by the CTest fixture tiny_models into TOOLS_TINY_MODELS_DIR.
#pragma once

#include <string>

namespace tiny_models {

// The tiny Whisper model's files in a plain folder.
inline std::string whisperFolder() {
    return std::string(TOOLS_TINY_MODELS_DIR) + "/whisper";
}

// The same files in a model hub cache (hub name tests/whisper-tiny): the cache folder, and
// the snapshot folder whose entries link to the blobs named by their SHA-256.
inline std::string whisperHubCache() {
    return std::string(TOOLS_TINY_MODELS_DIR) + "/whisper-hub";
}
inline std::string whisperSnapshot() {
    return whisperHubCache() +
           "/models--tests--whisper-tiny/snapshots/0123456789abcdef0123456789abcdef01234567";
}

// A 68-point landmark model in dlib's format.
inline std::string landmarkModel() {
    return std::string(TOOLS_TINY_MODELS_DIR) + "/landmarks.dat";
}

}  // namespace tiny_models

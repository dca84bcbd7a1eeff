// The face models for tests: the installed landmark model, with its packed copy kept in
// the build tree's cache folder, shared by the test processes, rather than the user's.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/faces/face_detector.h"

namespace platform_faces_test {

// A folder under the temporary folder, named after the process, removed at exit.
inline const std::filesystem::path& scratchFolder() {
    struct Folder {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("platform-faces-test-" + std::to_string(::getpid()));
        Folder() { std::filesystem::create_directories(path); }
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Folder folder;
    return folder.path;
}

inline platform::faces::FaceModelFiles modelFiles() {
    platform::faces::FaceModelFiles files;
    files.landmarkModel = platform::faces::defaultLandmarkModelPath();
    files.cacheFolder = std::string(TOOLS_TEST_CACHE_DIR) + "/tessaloop";
    return files;
}

}  // namespace platform_faces_test

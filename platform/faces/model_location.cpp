// Where the face models are found, and where their packed copy is kept.
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/data_files/data_files.h"
#include "platform/faces/face_detector.h"

namespace platform::faces {

std::string defaultLandmarkModelPath() {
    if (std::string chosen = data_files::pathFromEnvironment(kLandmarkModelVariable);
        !chosen.empty()) {
        return chosen;
    }
    constexpr const char* kFileName = "shape_predictor_68_face_landmarks.dat";
    if (const std::string models = data_files::installedModelsFolder(); !models.empty()) {
        const std::string shipped = models + "/" + kFileName;
        std::error_code ec;
        if (std::filesystem::is_regular_file(shipped, ec)) {
            return shipped;
        }
    }
    return std::string("/usr/share/dlib/") + kFileName;
}

std::string defaultModelCacheFolder() {
    return data_files::userCacheFolder();
}

}  // namespace platform::faces

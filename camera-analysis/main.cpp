// tessaloop-camera-analysis <camera video path> [--no-expressions]
#include <exception>
#include <string>
#include <vector>

#include "camera-analysis/camera_analysis.h"
#include "common/line_output.h"
#include "platform/faces/face_detector.h"
#include "platform/video/video_asset.h"

namespace {

class StandardStreams final : public camera_analysis::ToolOutput {
  public:
    void writeDocument(std::string_view bytes) override { common::writeAll(1, bytes); }
    void writeErrorLine(std::string_view text) override { common::writeLine(2, text); }
};

}  // namespace

int main(int argc, char** argv) {
    StandardStreams output;
    try {
        const std::vector<std::string> arguments(argv, argv + argc);
        camera_analysis::Services services;
        services.openAsset = [](const std::string& path) {
            return platform::video::openVideoAsset(path);
        };
        services.openDetector = [] {
            return platform::faces::openFaceDetector(platform::faces::FaceModelFiles{});
        };
        return camera_analysis::runCameraAnalysis(arguments, services, output);
    } catch (const std::exception& e) {
        output.writeErrorLine(std::string("Cannot read camera video: ") + e.what());
        return camera_analysis::kExitUnreadable;
    }
}

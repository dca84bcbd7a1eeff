#include "platform/faces/fake_face_detector.h"

namespace platform::faces {

bool FakeFaceDetector::findFaces(Request request, const GrayImage& image,
                                 common::Orientation orientation,
                                 std::vector<FaceObservation>& results, std::string& error) const {
    calls_.push_back({request, orientation, image.width, image.height,
                      image.pixels != nullptr ? image.pixels[0] : -1, image.videoRange});
    results.clear();
    if (script_.empty()) {
        return true;
    }
    Answer next = std::move(script_.front());
    script_.pop_front();
    if (!next.succeeds) {
        error = next.error;
        return false;
    }
    results = std::move(next.faces);
    return true;
}

}  // namespace platform::faces

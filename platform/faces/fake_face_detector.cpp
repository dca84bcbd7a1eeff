#include "platform/faces/fake_face_detector.h"

namespace platform::faces {

Result<std::vector<FaceObservation>> FakeFaceDetector::findFaces(
    Request request, const GrayImage& image, common::Orientation orientation) const {
    calls_.push_back({request, orientation, image.width, image.height,
                      image.pixels != nullptr ? image.pixels[0] : -1, image.videoRange});
    if (!answerer_ && script_.empty()) {
        return std::vector<FaceObservation>{};
    }
    Answer next;
    if (answerer_) {
        next = answerer_(calls_.back());
    } else {
        next = std::move(script_.front());
        script_.pop_front();
    }
    if (!next.succeeds) {
        return Failure{next.error};
    }
    return std::move(next.faces);
}

}  // namespace platform::faces

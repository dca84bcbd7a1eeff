// A face detector for tests: answers each findFaces call from a script and records what
// it was asked; describeFaces leaves the scripted faces as they are. Calls must come
// from one thread at a time.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/faces/face_detector.h"

namespace platform::faces {

class FakeFaceDetector final : public FaceDetector {
  public:
    struct Answer {
        bool succeeds = true;
        std::vector<FaceObservation> faces;
        std::string error;
    };
    struct Call {
        Request request;
        common::Orientation orientation;
        int width;
        int height;
        int firstPixel;  // the picture's first byte, to tell frames apart
        bool videoRange;
    };

    // Queues the answer for the next call; calls past the script find no face.
    void answer(Answer next) { script_.push_back(std::move(next)); }
    // Answers every call from what it asks instead (the script is then unused).
    void answerWith(std::function<Answer(const Call&)> answerer) {
        answerer_ = std::move(answerer);
    }
    const std::vector<Call>& calls() const { return calls_; }

    Result<std::vector<FaceObservation>> findFaces(Request request, const GrayImage& image,
                                                   common::Orientation orientation) const override;
    void describeFaces(Request, const GrayImage&, common::Orientation,
                       std::vector<FaceObservation>&) const override {}

  private:
    mutable std::deque<Answer> script_;
    std::function<Answer(const Call&)> answerer_;
    mutable std::vector<Call> calls_;
};

}  // namespace platform::faces

// Speech recognition on the machine itself with a Whisper model. A locale is supported
// when the model knows its language; on-device support is the model's folder being
// there, availability its files all being present. Recognition runs on a worker thread
// and delivers its one final result to the delivery queue (the main run loop).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/speech/speech_recognizer.h"
#include "platform/task_queue.h"

namespace platform::speech {

class WhisperRecognizerProvider final : public SpeechRecognizerProvider {
  public:
    // `modelFolder` is where the model lies (nullopt: nowhere). Results of the recognisers
    // made here are delivered on `deliveryQueue`, which must outlive them.
    WhisperRecognizerProvider(std::optional<std::string> modelFolder, TaskQueue& deliveryQueue);
    std::unique_ptr<SpeechRecognizer> recognizerFor(const Locale& locale) override;

  private:
    std::optional<std::string> modelFolder_;
    TaskQueue& deliveryQueue_;
};

}  // namespace platform::speech

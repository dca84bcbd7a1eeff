// Speech recognition on the machine itself with a Whisper model. A locale is supported
// when the model knows its language; on-device support is the model's folder being
// there, availability its files all being present. Recognition runs on a worker thread
// and delivers its one final result to the delivery queue (the main run loop).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/speech/speech_recognizer.h"
#include "platform/task_queue.h"

namespace platform::speech {

// Readies the process for the recogniser's kernels: sets the environment the matrix
// library reads as it loads (which of its kernels suit this processor). To be called first
// thing in main, while the process has one thread.
void prepareRecognitionProcess();

// Where the model for a language (a model language code such as "zh") lies; nullopt
// when there is none.
using ModelFolderFinder = std::function<std::optional<std::string>(const std::string& language)>;

// The finder of the running tool: the model named by the process environment, else the
// default for the language in the model hub's cache or installed beside the tools.
ModelFolderFinder processModelFolders();

// The file in the user's cache folder that remembers which weights from the model hub's
// cache matched their hash, as the process environment names it; nullopt without one.
std::optional<std::string> processVerifiedWeightsRecord();

class WhisperRecognizerProvider final : public SpeechRecognizerProvider {
  public:
    // Results of the recognisers made here are delivered on `deliveryQueue`, which must
    // outlive them. Weights from the hub's cache are hashed unless the record at
    // `verifiedWeightsRecord` remembers them as matching (without one, always).
    WhisperRecognizerProvider(ModelFolderFinder modelFolder, TaskQueue& deliveryQueue,
                              std::optional<std::string> verifiedWeightsRecord = std::nullopt);
    std::unique_ptr<SpeechRecognizer> recognizerFor(const Locale& locale) override;

  private:
    ModelFolderFinder modelFolder_;
    TaskQueue& deliveryQueue_;
    std::optional<std::string> verifiedWeightsRecord_;
};

}  // namespace platform::speech

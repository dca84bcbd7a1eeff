// Speech recognition on the machine itself with PocketSphinx. A locale is supported when
// a complete model for it is installed; recognition runs on a worker thread and delivers
// its one final result to the delivery queue (the main run loop).
#pragma once

#include <memory>
#include <string>

#include "platform/speech/speech_recognizer.h"
#include "platform/task_queue.h"

namespace platform::speech {

// Where the files of one locale's model lie.
struct ModelFiles {
    std::string acousticModel;  // folder with mdef, means, variances, ...
    std::string languageModel;
    std::string dictionary;
};

// The installed models' folder (the package's model directory).
std::string installedModelDirectory();

// The files of the model for `modelKey` (see locale.h) under `modelDirectory`, laid out
// as the model packages lay them: <key>/<key>/, <key>/<key>.lm.bin, <key>/cmudict-<key>.dict.
ModelFiles modelFilesFor(const std::string& modelDirectory, const std::string& modelKey);

// Whether every file the decoder needs exists.
bool isCompleteModel(const ModelFiles& files);

class PocketSphinxRecognizerProvider final : public SpeechRecognizerProvider {
  public:
    // Results of the recognisers made here are delivered on `deliveryQueue`, which must
    // outlive them.
    PocketSphinxRecognizerProvider(std::string modelDirectory, TaskQueue& deliveryQueue);
    std::unique_ptr<SpeechRecognizer> recognizerFor(const Locale& locale) override;

  private:
    std::string modelDirectory_;
    TaskQueue& deliveryQueue_;
};

}  // namespace platform::speech

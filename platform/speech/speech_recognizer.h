// The speech recogniser: which locales it serves, whether it can run now, and file
// recognition whose results arrive on the recogniser's delivery queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/failure.h"
#include "platform/speech/transcription.h"

namespace platform::speech {

// A locale as the tool passes it around: its identifier, exactly as given.
struct Locale {
    std::string identifier;
};

// Recognition always runs on the machine (the audio never leaves it), reports only its
// final result, and transcribes as dictation with punctuation, so a request names only
// the file.
struct RecognitionRequest {
    std::string audioPath;  // the recogniser reads the file itself
};

// Called with a result, a failure, or both; either may be null. Runs on the recogniser's
// delivery queue, possibly more than once.
using ResultHandler = std::function<void(const RecognitionResult* result, const Failure* failure)>;

class RecognitionTask {
  public:
    virtual ~RecognitionTask() = default;
    // Stops the recognition; no result is delivered after it.
    virtual void cancel() = 0;
};

class SpeechRecognizer {
  public:
    virtual ~SpeechRecognizer() = default;
    // Whether recognition can start now. Cheap: never loads a model.
    virtual bool isAvailable() const = 0;
    virtual bool supportsOnDeviceRecognition() const = 0;
    // The recogniser's own locale (its identifier in canonical form).
    virtual Locale locale() const = 0;
    // Loads what recognition needs. Returns false when that fails; the recogniser is
    // then no longer available.
    virtual bool loadModel() = 0;
    // Starts recognising `request`. The handler runs on the delivery queue the recogniser
    // was made with.
    virtual std::unique_ptr<RecognitionTask> recognitionTask(const RecognitionRequest& request,
                                                             ResultHandler handler) = 0;
};

// Finds the recogniser for a locale.
class SpeechRecognizerProvider {
  public:
    virtual ~SpeechRecognizerProvider() = default;
    // The recogniser for `locale`, or null when the locale is not supported.
    virtual std::unique_ptr<SpeechRecognizer> recognizerFor(const Locale& locale) = 0;
};

}  // namespace platform::speech

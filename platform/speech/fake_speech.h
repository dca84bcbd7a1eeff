// Fakes of the speech services for tests: every answer is set by the test, and every
// call is recorded.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/speech/audio_file.h"
#include "platform/speech/authorization.h"
#include "platform/speech/speech_recognizer.h"

namespace platform::speech {

// What a fake recogniser answers and what was asked of it; shared between the test and
// the recogniser handed to the tool.
struct FakeRecognizerState {
    Locale locale{"en-US"};
    bool available = true;
    bool onDevice = true;
    bool modelLoads = true;
    int loadModelCalls = 0;
    std::vector<RecognitionRequest> requests;
    ResultHandler handler;  // the running task's handler, for the test to call
    int cancels = 0;
};

class FakeRecognitionTask final : public RecognitionTask {
  public:
    explicit FakeRecognitionTask(std::shared_ptr<FakeRecognizerState> state)
        : state_(std::move(state)) {}
    void cancel() override { ++state_->cancels; }

  private:
    std::shared_ptr<FakeRecognizerState> state_;
};

class FakeSpeechRecognizer final : public SpeechRecognizer {
  public:
    explicit FakeSpeechRecognizer(std::shared_ptr<FakeRecognizerState> state)
        : state_(std::move(state)) {}
    bool isAvailable() const override { return state_->available; }
    bool supportsOnDeviceRecognition() const override { return state_->onDevice; }
    Locale locale() const override { return state_->locale; }
    bool loadModel() override {
        ++state_->loadModelCalls;
        if (!state_->modelLoads) {
            state_->available = false;
        }
        return state_->modelLoads;
    }
    std::unique_ptr<RecognitionTask> recognitionTask(const RecognitionRequest& request,
                                                     ResultHandler handler) override {
        state_->requests.push_back(request);
        state_->handler = std::move(handler);
        return std::make_unique<FakeRecognitionTask>(state_);
    }

  private:
    std::shared_ptr<FakeRecognizerState> state_;
};

// Serves one fake recogniser for every locale listed in `supported`.
class FakeRecognizerProvider final : public SpeechRecognizerProvider {
  public:
    std::vector<std::string> supported{"en-US"};
    std::shared_ptr<FakeRecognizerState> state = std::make_shared<FakeRecognizerState>();
    std::vector<std::string> lookups;

    std::unique_ptr<SpeechRecognizer> recognizerFor(const Locale& locale) override {
        lookups.push_back(locale.identifier);
        for (const auto& identifier : supported) {
            if (identifier == locale.identifier) {
                return std::make_unique<FakeSpeechRecognizer>(state);
            }
        }
        return nullptr;
    }
};

class FakeSpeechAuthorization final : public SpeechAuthorization {
  public:
    int status = authorized;
    int requests = 0;
    std::function<void(int)> pendingCallback;  // the callback of the last request

    int authorizationStatus() const override { return status; }
    void requestAuthorization(std::function<void(int status)> callback) override {
        ++requests;
        pendingCallback = std::move(callback);
    }
};

class FakeAudioFileReader final : public AudioFileReader {
  public:
    std::map<std::string, AudioFileInfo> files;
    std::vector<std::string> opened;

    std::optional<AudioFileInfo> open(const std::string& path) override {
        opened.push_back(path);
        const auto it = files.find(path);
        if (it == files.end()) {
            return std::nullopt;
        }
        return it->second;
    }
};

}  // namespace platform::speech

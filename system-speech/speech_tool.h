// The speech tool's commands: `status [locale]` and `transcribe /absolute/chunk.wav
// [locale]`, with the permission flow, on-device recognition and its timeout.
//
// Everything runs on the main thread: the permission callback only forwards its answer
// to the main run loop, the recogniser delivers results there and the timeout fires
// there. Every run ends in exactly one call of `emit`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/run_loop.h"
#include "platform/speech/audio_file.h"
#include "platform/speech/authorization.h"
#include "platform/speech/speech_recognizer.h"

namespace system_speech {

// Seconds from the start of recognition after which the task is given up.
inline constexpr double kRecognitionTimeoutSeconds = 90.0;
// The longest chunk accepted, in seconds (exactly this long passes).
inline constexpr double kMaxChunkSeconds = 60.0;

// Exit statuses.
enum ExitCode : int {
    exitSuccess = 0,
    exitUsage = 2,
    exitUnreadableAudio = 3,
    exitUnsupportedLanguage = 4,
    exitUnavailable = 5,
    exitRecognitionFailed = 6,
    exitTimedOut = 7,
    exitNoPermission = 8,
};

// The platform services the tool talks to.
struct SpeechServices {
    platform::speech::SpeechRecognizerProvider& recognizers;
    platform::speech::SpeechAuthorization& authorization;
    platform::speech::AudioFileReader& audioFiles;
    std::function<platform::speech::Locale()> currentLocale;
    // The main run loop: the main queue, the timeout timer and the recogniser's deliveries.
    platform::RunLoop& mainLoop;
    // Prints the document and ends the run with the code. The real one exits the process.
    std::function<void(const common::json::Value& document, int code)> emit;
};

// The state of one run. Owned by the main thread.
struct SpeechTool {
    SpeechServices services;

    std::vector<std::string> arguments{};  // without the program path
    std::string rawLocale{};               // the locale argument as received, or empty
    platform::speech::Locale locale{};
    std::unique_ptr<platform::speech::SpeechRecognizer> recognizer{};  // null: unsupported
    std::string audioURL{};                                            // absolute path of the chunk
    double audioDuration = 0;  // seconds, measured before recognition
    // Declared after `recognizer`, so destroyed first: a task's worker uses the recogniser.
    std::unique_ptr<platform::speech::RecognitionTask> recognitionTask{};
    std::optional<platform::RunLoop::TimerId> timeoutTimer{};
};

// "notDetermined", "denied", "restricted", "authorized", or "unknown" for other states.
std::string authorizationName(int status);

// Runs the start-up checks for `tool.arguments` and either ends the run through `emit`
// or leaves the rest to callbacks on the main run loop (which the caller then runs).
void start(SpeechTool& tool);

// Starts on-device recognition of the chunk and arms the timeout.
void beginRecognition(SpeechTool& tool);

}  // namespace system_speech

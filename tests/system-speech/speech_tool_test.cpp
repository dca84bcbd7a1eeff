// The command flow driven with fake speech services and a fake clock on the real run loop.
#include "system-speech/speech_tool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/speech/fake_speech.h"
#include "platform/unicode/utf16.h"
#include "system-speech/emit.h"
#include "system-speech/messages.h"

namespace {

using platform::Failure;
using platform::speech::AudioFileInfo;
using platform::speech::RecognitionResult;
using platform::unicode::toUtf16;
namespace messages = system_speech::messages;

constexpr const char* kChunk = "/tmp/chunk.wav";

struct Emitted {
    std::string text;  // the bytes emit would print
    int code;
};

class SpeechFlow : public testing::Test {
  protected:
    SpeechFlow() { audioFiles.files[kChunk] = AudioFileInfo{16000 * 3, 16000.0}; }

    void start(std::vector<std::string> arguments) {
        tool.arguments = std::move(arguments);
        system_speech::start(tool);
        loop.runPending();
    }

    // Advances the fake clock and lets the run loop handle what became due.
    void advance(double seconds) {
        clock.advance(seconds);
        loop.runPending();
    }

    // The one document of the run.
    Emitted only() const {
        EXPECT_EQ(emitted.size(), 1u);
        return emitted.empty() ? Emitted{"", -1} : emitted.front();
    }

    static std::string errorDocument(std::string_view message) {
        return R"({"error":")" + std::string(message) + R"("})";
    }

    platform::FakeClock clock;
    platform::RunLoop loop{clock};
    platform::speech::FakeRecognizerProvider recognizers;
    platform::speech::FakeSpeechAuthorization authorization;
    platform::speech::FakeAudioFileReader audioFiles;
    platform::speech::Locale current{"en-US"};
    std::vector<Emitted> emitted;
    system_speech::SpeechTool tool{
        .services = {.recognizers = recognizers,
                     .authorization = authorization,
                     .audioFiles = audioFiles,
                     .currentLocale = [this] { return current; },
                     .mainLoop = loop,
                     .emit =
                         [this](const common::json::Value& document, int code) {
                             emitted.push_back({system_speech::documentText(document), code});
                         }},
    };
};

// Start-up outcomes that need no recognition: arguments, locale, input checks.
struct StartCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string document;
    int code;
};

const std::string kStatusEnUs =
    R"({"authorization":"authorized","available":true,"locale":"en-US","onDevice":true,"supported":true})";

std::vector<StartCase> startCases() {
    const auto error = [](std::string_view message) {
        return R"({"error":")" + std::string(message) + R"("})";
    };
    const std::string usage =
        R"({"error":"使用 status [locale] 或 transcribe \/absolute\/chunk.wav [locale]。"})";
    return {
        {"noArguments", {}, usage, 2},
        {"commandInOtherCase", {"Status"}, usage, 2},
        {"unknownCommand", {"list"}, usage, 2},
        {"status", {"status"}, kStatusEnUs, 0},
        {"statusWithLocale", {"status", "en-US", "ignored"}, kStatusEnUs, 0},
        {"statusUnsupported",
         {"status", "zh-CN"},
         R"({"authorization":"authorized","available":false,"error":"系统不支持当前语音语言。","locale":"zh-CN","onDevice":false,"supported":false})",
         0},
        {"statusLocaleIsNoPath",
         {"status", "../../etc"},
         R"({"authorization":"authorized","available":false,"error":"系统不支持当前语音语言。","locale":"..\/..\/etc","onDevice":false,"supported":false})",
         0},
        {"transcribeAlone", {"transcribe"}, error(messages::absolutePath), 2},
        {"relativePath", {"transcribe", "chunk.wav"}, error(messages::absolutePath), 2},
        {"emptyPath", {"transcribe", ""}, error(messages::absolutePath), 2},
        {"missingFile", {"transcribe", "/missing.wav"}, error(messages::unreadableChunk), 3},
        // The file checks come before the language check.
        {"missingFileUnsupportedLanguage",
         {"transcribe", "/missing.wav", "zh-CN"},
         error(messages::unreadableChunk),
         3},
        {"tooLong", {"transcribe", "/long.wav"}, error(messages::chunkTooLong), 3},
        {"noFrames", {"transcribe", "/empty.wav"}, error(messages::chunkTooLong), 3},
        {"rateZero", {"transcribe", "/rate0.wav"}, error(messages::chunkTooLong), 3},
        {"unsupportedLanguage",
         {"transcribe", kChunk, "zh-CN"},
         error(messages::unsupportedLanguage),
         4},
    };
}

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class SpeechStart : public SpeechFlow, public testing::WithParamInterface<StartCase> {};

TEST_P(SpeechStart, PrintsTheDocumentAndCode) {
    audioFiles.files["/long.wav"] = AudioFileInfo{16000 * 60 + 160, 16000.0};  // 60.01 s
    audioFiles.files["/empty.wav"] = AudioFileInfo{0, 16000.0};
    audioFiles.files["/rate0.wav"] = AudioFileInfo{16000, 0.0};
    start(GetParam().arguments);
    const Emitted result = only();
    EXPECT_EQ(result.text, GetParam().document);
    EXPECT_EQ(result.code, GetParam().code);
    EXPECT_EQ(authorization.requests, 0);
    EXPECT_TRUE(recognizers.state->requests.empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, SpeechStart, testing::ValuesIn(startCases()),
                         [](const testing::TestParamInfo<StartCase>& info) {
                             return info.param.name;
                         });

TEST_F(SpeechFlow, StatusReportsThePermissionStateWithoutAsking) {
    for (const auto& [status, name] : std::vector<std::pair<int, std::string>>{{0, "notDetermined"},
                                                                               {1, "denied"},
                                                                               {2, "restricted"},
                                                                               {3, "authorized"},
                                                                               {7, "unknown"},
                                                                               {-1, "unknown"}}) {
        emitted.clear();
        authorization.status = status;
        start({"status"});
        EXPECT_NE(only().text.find(R"("authorization":")" + name + R"(")"), std::string::npos)
            << status;
    }
    EXPECT_EQ(authorization.requests, 0);
    EXPECT_EQ(recognizers.state->loadModelCalls, 0);  // status never loads the model
}

TEST_F(SpeechFlow, StatusWithoutOnDeviceSupport) {
    recognizers.state->onDevice = false;
    recognizers.state->available = false;
    start({"status", "en-US"});
    EXPECT_EQ(
        only().text,
        R"({"authorization":"authorized","available":false,"error":"当前语言没有可用的系统离线识别支持，请使用本地模型。","locale":"en-US","onDevice":false,"supported":true})");
    EXPECT_EQ(only().code, 0);
}

TEST_F(SpeechFlow, BlankLocaleMeansTheCurrentOneAndOtherLocalesPassUntrimmed) {
    current = {"zh_CN"};
    start({"status", " \t\n"});
    EXPECT_NE(only().text.find(R"("locale":"zh_CN")"), std::string::npos);
    emitted.clear();
    start({"status", " en-US "});
    EXPECT_NE(only().text.find(R"("locale":" en-US ")"), std::string::npos);
    EXPECT_EQ(recognizers.lookups, (std::vector<std::string>{"zh_CN", " en-US "}));
    emitted.clear();
    current = {"en-US"};
    start({"transcribe", kChunk, "   "});
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(recognizers.state->requests.size(), 1u);
}

TEST_F(SpeechFlow, SixtySecondsExactlyIsAccepted) {
    audioFiles.files["/sixty.wav"] = AudioFileInfo{16000 * 60, 16000.0};
    start({"transcribe", "/sixty.wav"});
    EXPECT_TRUE(emitted.empty());
    ASSERT_EQ(recognizers.state->requests.size(), 1u);
    EXPECT_DOUBLE_EQ(tool.audioDuration, 60.0);
}

TEST_F(SpeechFlow, AuthorisedRecognitionPrintsTheCues) {
    start({"transcribe", kChunk});
    ASSERT_EQ(recognizers.state->requests.size(), 1u);
    const auto& request = recognizers.state->requests[0];
    EXPECT_EQ(request.audioPath, kChunk);
    EXPECT_EQ(recognizers.state->loadModelCalls, 1);
    EXPECT_TRUE(emitted.empty());

    RecognitionResult result{
        true,
        {toUtf16("a/b ok"),
         {{toUtf16("a/b"), {0, 3}, 0.5, 0.5}, {toUtf16("ok"), {4, 2}, 1.1, 0.4}}}};
    recognizers.state->handler(&result, nullptr);
    EXPECT_EQ(only().text,
              R"({"cues":[{"endMs":1500,"id":"system-0","startMs":500,"text":"a\/b ok","words":[)"
              R"({"endMs":1000,"leadingSpace":false,"startMs":500,"text":"a\/b"},)"
              R"({"endMs":1500,"leadingSpace":true,"startMs":1100,"text":"ok"}]}]})");
    EXPECT_EQ(only().code, 0);
}

TEST_F(SpeechFlow, FinalResultWithoutSegmentsPrintsNoCues) {
    start({"transcribe", kChunk});
    RecognitionResult result{true, {}};
    recognizers.state->handler(&result, nullptr);
    EXPECT_EQ(only().text, R"({"cues":[]})");
    EXPECT_EQ(only().code, 0);
}

TEST_F(SpeechFlow, FinalResultWinsOverAnError) {
    start({"transcribe", kChunk});
    RecognitionResult result{true, {toUtf16("hi"), {{toUtf16("hi"), {0, 2}, 0.0, 0.2}}}};
    Failure error{"partly failed"};
    recognizers.state->handler(&result, &error);
    EXPECT_EQ(only().code, 0);
    EXPECT_EQ(only().text.rfind(R"({"cues":[{)", 0), 0u);
}

TEST_F(SpeechFlow, ErrorWithoutFinalResultFails) {
    start({"transcribe", kChunk});
    RecognitionResult partial{false, {toUtf16("hi"), {{toUtf16("hi"), {0, 2}, 0.0, 0.2}}}};
    recognizers.state->handler(&partial, nullptr);
    recognizers.state->handler(nullptr, nullptr);
    EXPECT_TRUE(emitted.empty());  // neither ends the wait
    Failure error{"no model"};
    recognizers.state->handler(&partial, &error);
    EXPECT_EQ(only().text, errorDocument(messages::recognitionFailed));
    EXPECT_EQ(only().code, 6);
}

// A recogniser that became unavailable while it ran (its model ran out of memory) ends the
// run as the unavailable recogniser does before recognition.
TEST_F(SpeechFlow, ErrorFromARecogniserThatBecameUnavailableIsUnavailable) {
    start({"transcribe", kChunk});
    recognizers.state->available = false;
    Failure error{"std::bad_alloc"};
    recognizers.state->handler(nullptr, &error);
    EXPECT_EQ(only().text, errorDocument(messages::unavailable));
    EXPECT_EQ(only().code, 5);
}

TEST_F(SpeechFlow, NoAnswerTimesOutAfterNinetySecondsAndCancels) {
    start({"transcribe", kChunk});
    advance(89.9);
    EXPECT_TRUE(emitted.empty());
    advance(0.1);
    EXPECT_EQ(only().text, errorDocument(messages::timedOut));
    EXPECT_EQ(only().code, 7);
    EXPECT_EQ(recognizers.state->cancels, 1);
}

TEST_F(SpeechFlow, UnavailableRecogniserFailsBeforeRecognition) {
    recognizers.state->available = false;
    start({"transcribe", kChunk});
    EXPECT_EQ(only().text, errorDocument(messages::unavailable));
    EXPECT_EQ(only().code, 5);
    EXPECT_TRUE(recognizers.state->requests.empty());
    advance(100);
    EXPECT_EQ(emitted.size(), 1u);  // no timer was armed
}

TEST_F(SpeechFlow, ModelThatCannotLoadIsUnavailable) {
    recognizers.state->modelLoads = false;
    start({"transcribe", kChunk});
    EXPECT_EQ(only().text, errorDocument(messages::unavailable));
    EXPECT_EQ(only().code, 5);
}

TEST_F(SpeechFlow, PermissionRefusedAtStart) {
    for (const auto& [status, message] :
         std::vector<std::pair<int, std::string_view>>{{1, messages::permissionDenied},
                                                       {2, messages::permissionDenied},
                                                       {4, messages::permissionUndetermined},
                                                       {-3, messages::permissionUndetermined}}) {
        emitted.clear();
        authorization.status = status;
        start({"transcribe", kChunk});
        EXPECT_EQ(only().text, errorDocument(message)) << status;
        EXPECT_EQ(only().code, 8);
    }
    EXPECT_EQ(authorization.requests, 0);
    EXPECT_TRUE(recognizers.state->requests.empty());
}

TEST_F(SpeechFlow, UnsupportedLanguageIsReportedBeforeAskingPermission) {
    authorization.status = 0;
    start({"transcribe", kChunk, "zh-CN"});
    EXPECT_EQ(only().code, 4);
    EXPECT_EQ(authorization.requests, 0);
}

TEST_F(SpeechFlow, PermissionGrantedAtThePromptStartsRecognitionOnTheMainLoop) {
    authorization.status = 0;
    start({"transcribe", kChunk});
    ASSERT_EQ(authorization.requests, 1);
    EXPECT_TRUE(recognizers.state->requests.empty());
    // The user takes 80 s to answer, from another thread; that time is not recognition time.
    advance(80);
    std::thread([callback = authorization.pendingCallback] { callback(3); }).join();
    EXPECT_TRUE(recognizers.state->requests.empty());  // nothing runs off the main loop
    loop.runPending();
    ASSERT_EQ(recognizers.state->requests.size(), 1u);
    advance(89.5);
    EXPECT_TRUE(emitted.empty());
    advance(0.5);
    EXPECT_EQ(only().code, 7);
}

TEST_F(SpeechFlow, PermissionRefusedAtThePrompt) {
    for (const int answer : {0, 1, 2, 9}) {
        emitted.clear();
        authorization.status = 0;
        start({"transcribe", kChunk});
        authorization.pendingCallback(answer);
        EXPECT_TRUE(emitted.empty());
        loop.runPending();
        EXPECT_EQ(only().text, errorDocument(messages::permissionNotGranted)) << answer;
        EXPECT_EQ(only().code, 8);
    }
    EXPECT_TRUE(recognizers.state->requests.empty());
}

TEST(SpeechEmit, FallbackLineWhenTheDocumentCannotBeWritten) {
    EXPECT_EQ(messages::fallbackLine.size(), 45u);
    EXPECT_EQ(system_speech::documentText(common::json::Object{{"locale", std::string("\xff")}}),
              messages::fallbackLine);
    EXPECT_EQ(system_speech::documentText(common::json::Object{{"x", std::nan("")}}),
              messages::fallbackLine);
    EXPECT_EQ(system_speech::documentText(common::json::Object{{"b", 1}, {"a", "x/y"}}),
              R"({"a":"x\/y","b":1})");
}

TEST(SpeechAuthorizationName, MapsEveryState) {
    EXPECT_EQ(system_speech::authorizationName(0), "notDetermined");
    EXPECT_EQ(system_speech::authorizationName(1), "denied");
    EXPECT_EQ(system_speech::authorizationName(2), "restricted");
    EXPECT_EQ(system_speech::authorizationName(3), "authorized");
    EXPECT_EQ(system_speech::authorizationName(4), "unknown");
}

}  // namespace

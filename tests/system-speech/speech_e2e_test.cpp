// The built tessaloop-system-speech on real audio: its documents and codes for bad input,
// status by locale, and the path from an audio file in any format to ordered cues.
// Recognition here runs whisper-tiny, the smallest model, where a case tests how audio
// becomes cues rather than how well it is recognised (see speech_quality_e2e_test.cpp),
// and whisper-base, the default, where tiny's mistakes would get in the way.
#include <arpa/inet.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "tests/system-speech/speech_e2e.h"
#include "tests/system-speech/speech_scoring.h"

namespace {

using namespace system_speech_test;

const std::string kUsage =
    errorDocument("使用 status [locale] 或 transcribe \\/absolute\\/chunk.wav [locale]。");
const std::string kAbsolutePath = errorDocument("请提供本地音频片段的绝对路径。");
const std::string kUnreadable = errorDocument("无法读取语音片段，请检查音频文件是否完整。");
const std::string kTooLong = errorDocument("系统离线识别每次只接受 60 秒以内的音频片段。");
const std::string kUnsupported =
    errorDocument("当前语言不支持系统离线识别；不会退回云端识别。请使用本地模型。");

std::string statusSupported(const std::string& locale) {
    return R"({"authorization":"authorized","available":true,"locale":")" + locale +
           R"(","onDevice":true,"supported":true})" + "\n";
}

std::string statusUnsupported(const std::string& locale) {
    return R"({"authorization":"authorized","available":false,"error":"系统不支持当前语音语言。","locale":")" +
           locale + R"(","onDevice":false,"supported":false})" + "\n";
}

const std::string kStatusEnUs = statusSupported("en-US");

// The media of these cases, each made the first time a case asks for it (every case runs
// in a process of its own).
class SpeechTool : public testing::Test {
  protected:
    static std::string media(const std::string& name) {
        const std::string file = folder().path(name);
        if (made().insert(name).second) {
            const auto maker = makers().find(name);
            if (maker != makers().end()) {
                maker->second(file);
            }
        }
        return file;
    }

  private:
    static MediaFolder& folder() {
        static MediaFolder folder;
        return folder;
    }
    static std::set<std::string>& made() {
        static std::set<std::string> names;
        return names;
    }
    static const std::map<std::string, std::function<void(const std::string&)>>& makers() {
        static const std::map<std::string, std::function<void(const std::string&)>> table{
            // 60.01 s joined from the recordings: one 16 kHz frame per 62.5 µs past 60 s.
            {"over.wav",
             [](const std::string& file) {
                 std::vector<std::string> join{"/usr/bin/sox"};
                 for (int round = 0; round < 3; ++round) {
                     for (const char* n : {"0870", "0880", "0890", "0920"}) {
                         join.push_back(librivox(n));
                     }
                 }
                 join.insert(join.end(), {file, "trim", "0", "960160s"});
                 make(join);
             }},
            // Header only: a WAV with no sample frames.
            {"empty.wav",
             [](const std::string& file) {
                 make({"/usr/bin/sox", "-r", "16000", "-n", "-r", "16000", "-c", "1", "-b", "16",
                       file, "trim", "0", "0"});
             }},
            {"zero-bytes.wav", [](const std::string& file) { std::ofstream(file).flush(); }},
            {"text.wav",
             [](const std::string& file) {
                 std::ofstream(file) << "This is not audio, only text.\n";
             }},
            // The same recording as MP3 and M4A, and as stereo PCM at 44.1 kHz whose
            // header names no channel layout.
            {"0920.mp3",
             [](const std::string& file) {
                 make({"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i", librivox("0920"),
                       "-b:a", "192k", file});
             }},
            {"0920.m4a",
             [](const std::string& file) {
                 make({"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i", librivox("0920"),
                       "-c:a", "aac", "-b:a", "192k", file});
             }},
            {"0920-stereo.wav",
             [](const std::string& file) {
                 make({"/usr/bin/sox", librivox("0920"), "-c", "2", "-r", "44100", file});
             }},
            // One sentence twice, with a 1 s pause between.
            {"pause.wav",
             [](const std::string& file) {
                 make({"/usr/bin/espeak-ng", "-v", "en-us+klatt", "-m", "-w", file,
                       "<speak>The weather is nice today.<break time=\"1000ms\"/>The weather "
                       "is nice today.</speak>"});
             }},
        };
        return table;
    }
};

// Outcomes decided before any recognition: exact bytes, code, and a silent standard error.
struct Outcome {
    const char* name;
    std::vector<std::string> arguments;  // "@" at the start of an argument: a made medium
    std::string out;
    int status;
};

void PrintTo(const Outcome& outcome, std::ostream* os) {
    *os << outcome.name;
}

class SpeechOutcome : public SpeechTool, public testing::WithParamInterface<Outcome> {};

TEST_P(SpeechOutcome, PrintsExactlyOneDocument) {
    std::vector<std::string> arguments = GetParam().arguments;
    for (auto& argument : arguments) {
        if (!argument.empty() && argument[0] == '@') {
            argument = media(argument.substr(1));
        }
    }
    const RunResult result = speech(arguments);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, SpeechOutcome,
    testing::Values(
        Outcome{"noArguments", {}, kUsage, 2}, Outcome{"capitalisedCommand", {"Status"}, kUsage, 2},
        Outcome{"transcribeAlone", {"transcribe"}, kAbsolutePath, 2},
        Outcome{"relativePath", {"transcribe", "chunk.wav"}, kAbsolutePath, 2},
        Outcome{"missingFile", {"transcribe", "@missing.wav"}, kUnreadable, 3},
        Outcome{"textFile", {"transcribe", "@text.wav"}, kUnreadable, 3},
        Outcome{"zeroByteFile", {"transcribe", "@zero-bytes.wav"}, kUnreadable, 3},
        Outcome{"folder", {"transcribe", "/"}, kUnreadable, 3},
        Outcome{"noFrames", {"transcribe", "@empty.wav"}, kTooLong, 3},
        Outcome{"overSixtySeconds", {"transcribe", "@over.wav"}, kTooLong, 3},
        // No model knows these languages (Klingon and a made-up one).
        Outcome{"unsupportedLanguage", {"transcribe", "@pause.wav", "xx-YY"}, kUnsupported, 4},
        Outcome{"unsupportedKlingon", {"transcribe", "@pause.wav", "tlh"}, kUnsupported, 4},
        Outcome{
            "localeOutsideTheModels", {"transcribe", "@pause.wav", "../../etc"}, kUnsupported, 4},
        Outcome{
            "fileCheckedBeforeLanguage", {"transcribe", "@missing.wav", "xx-YY"}, kUnreadable, 3},
        Outcome{"lengthCheckedBeforeLanguage", {"transcribe", "@over.wav", "tlh"}, kTooLong, 3},
        Outcome{"statusEnUs", {"status", "en-US"}, kStatusEnUs, 0},
        Outcome{"statusEnUnderscoreUs", {"status", "en_US"}, kStatusEnUs, 0},
        Outcome{"statusMixedCase", {"status", "EN-us"}, kStatusEnUs, 0},
        Outcome{"statusZhCn", {"status", "zh-CN"}, statusSupported("zh-CN"), 0},
        Outcome{"statusZhUnderscoreCn", {"status", "zh_CN.UTF-8"}, statusSupported("zh-CN"), 0},
        Outcome{"statusZhTw", {"status", "zh-TW"}, statusSupported("zh-TW"), 0},
        Outcome{"statusXxYy", {"status", "xx-YY"}, statusUnsupported("xx-YY"), 0},
        Outcome{"statusKlingon", {"status", "tlh"}, statusUnsupported("tlh"), 0},
        Outcome{"statusPath", {"status", "../../etc"}, statusUnsupported("..\\/..\\/etc"), 0},
        Outcome{"statusSpacesKept", {"status", " en-US"}, statusUnsupported(" en-US"), 0},
        Outcome{
            "statusNotUtf8", {"status", "\xff"}, "{\"error\":\"无法输出语音识别结果。\"}\n", 0}),
    [](const testing::TestParamInfo<Outcome>& info) { return info.param.name; });

TEST_F(SpeechTool, StatusWithoutALocaleUsesTheUsersLocale) {
    for (const char* lang : {"", "C", "POSIX", "en_US.UTF-8"}) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"status"}, {"status", ""}, {"status", "   "}}) {
            const RunResult result = speech(arguments, userEnvironment(lang));
            EXPECT_EQ(result.out, kStatusEnUs) << lang;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
        }
    }
    EXPECT_EQ(speech({"status"}, userEnvironment("zh_CN.UTF-8")).out, statusSupported("zh-CN"));
    EXPECT_EQ(speech({"status"}, userEnvironment("xx_YY.UTF-8")).out, statusUnsupported("xx_YY"));
    RunOptions lcAll = userEnvironment("en_US.UTF-8");
    lcAll.setEnv["LC_ALL"] = "de_DE.UTF-8";
    EXPECT_EQ(speech({"status", " "}, lcAll).out, statusSupported("de-DE"));
    lcAll.setEnv["LC_ALL"] = "tlh";
    EXPECT_EQ(speech({"status", " "}, lcAll).out, statusUnsupported("tlh"));
    EXPECT_EQ(speech({"transcribe", media("pause.wav")}, userEnvironment("xx_YY.UTF-8")).out,
              kUnsupported);
}

TEST_F(SpeechTool, RecordingBecomesOrderedCuesInsideTheAudio) {
    // librivox-0920.wav lasts 6.05 s.
    const auto cues = cuesOf(transcribe(librivox("0920"), "en-US", Model::tiny));
    ASSERT_FALSE(cues.empty());
    expectWellFormed(cues, 6050);
    const auto words = system_speech_test::scoredWords(spokenText(cues));
    std::string text;
    for (const auto& word : words) {
        text += word + " ";
    }
    EXPECT_NE(text.find("had he married a more"), std::string::npos) << text;
    EXPECT_NE(text.find("still more respectable than he was"), std::string::npos) << text;
}

// whisper-base: tiny does not make out the words of this synthetic voice.
TEST_F(SpeechTool, PauseOfOneSecondSplitsTheSentences) {
    const auto cues = cuesOf(transcribe(media("pause.wav"), "en-US", Model::base));
    ASSERT_EQ(cues.size(), 2u);
    expectWellFormed(cues, 4000);
    expectEveryWordLasts(cues);
    EXPECT_GT(cues[1].startMs - cues[0].endMs, 650);
    const std::vector<std::string> sentence{"the", "weather", "is", "nice", "today"};
    for (const auto& cue : cues) {
        EXPECT_EQ(system_speech_test::scoredWords(cue.text), sentence) << cue.text;
    }
}

// Decoded by another reader, the same speech gives the same words (case and punctuation
// aside: a lossy coding may move a comma). whisper-base, because tiny hears one unclear
// word of this recording differently in AAC.
TEST_F(SpeechTool, OtherFormatsGiveTheSameWords) {
    const auto fromWav = system_speech_test::scoredWords(
        spokenText(cuesOf(transcribe(librivox("0920"), "en-US", Model::base))));
    ASSERT_GT(fromWav.size(), 10u);
    for (const char* name : {"0920.mp3", "0920.m4a", "0920-stereo.wav"}) {
        EXPECT_EQ(system_speech_test::scoredWords(
                      spokenText(cuesOf(transcribe(media(name), "en-US", Model::base)))),
                  fromWav)
            << name;
    }
}

TEST_F(SpeechTool, PlaylistCannotMakeTheReaderUseTheNetwork) {
    // A listening socket on the loopback address stands for a server the playlist names.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/segment.wav";
    const std::string playlist = media("remote.m3u8");
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5.0,\n"
                            << url << "\n#EXT-X-ENDLIST\n";
    const RunResult result = speech({"transcribe", playlist});
    EXPECT_EQ(result.out, kUnreadable);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, "");
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);  // nobody connected
    close(listener);
}

// The bytes of the named section of an ELF file; nullopt when there is none.
std::optional<std::string> elfSection(const std::string& file, const std::string& name) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < sizeof(Elf64_Ehdr)) {
        return std::nullopt;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    const auto sectionAt = [&](std::size_t index) {
        Elf64_Shdr section;
        std::memcpy(&section, bytes.data() + header.e_shoff + index * header.e_shentsize,
                    sizeof section);
        return section;
    };
    const Elf64_Shdr names = sectionAt(header.e_shstrndx);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr section = sectionAt(i);
        if (bytes.c_str() + names.sh_offset + section.sh_name == name) {
            return bytes.substr(section.sh_offset, section.sh_size);
        }
    }
    return std::nullopt;
}

TEST(SpeechToolBinary, CarriesItsPropertyList) {
    const std::optional<std::string> plist = elfSection(toolPath(), "__info_plist");
    ASSERT_TRUE(plist);
    std::ifstream source(test_support::sourcePath("system-speech/Info.plist"), std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(source)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(*plist, expected);
    EXPECT_EQ(plist->rfind("<?xml", 0), 0u);
    EXPECT_NE(plist->find(
                  "<key>CFBundleIdentifier</key>\n\t<string>app.tessaloop.system-speech</string>"),
              std::string::npos);
    EXPECT_NE(plist->find("<key>CFBundleName</key>\n\t<string>Quillmoor 语音识别</string>"),
              std::string::npos);
    EXPECT_NE(plist->find("<key>NSSpeechRecognitionUsageDescription</key>\n\t<string>Quillmoor "
                          "在这台 Mac 上识别你选的音频来生成字幕 音频不会上传到服务器</string>"),
              std::string::npos);
}

}  // namespace

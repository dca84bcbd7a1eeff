// The built tessaloop-system-speech on real audio: the shared LibriVox recordings, speech
// made with espeak-ng, and conversions made with sox and ffmpeg in a private folder.
#include <arpa/inet.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/json.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunOptions;
using testsupport::RunResult;

const std::string kTool = testsupport::toolPath("tessaloop-system-speech");

std::string error(const std::string& message) {
    return R"({"error":")" + message + "\"}\n";
}

const std::string kUsage =
    error("使用 status [locale] 或 transcribe \\/absolute\\/chunk.wav [locale]。");
const std::string kAbsolutePath = error("请提供本地音频片段的绝对路径。");
const std::string kUnreadable = error("无法读取语音片段，请检查音频文件是否完整。");
const std::string kTooLong = error("系统离线识别每次只接受 60 秒以内的音频片段。");
const std::string kUnsupported =
    error("当前语言不支持系统离线识别；不会退回云端识别。请使用本地模型。");
const std::string kStatusEnUs =
    R"({"authorization":"authorized","available":true,"locale":"en-US","onDevice":true,"supported":true})"
    "\n";

std::string statusUnsupported(const std::string& locale) {
    return R"({"authorization":"authorized","available":false,"error":"系统不支持当前语音语言。","locale":")" +
           locale + R"(","onDevice":false,"supported":false})" + "\n";
}

// The environment of a user whose locale is `lang` (none of the overriding variables set).
RunOptions withLocale(const std::string& lang) {
    RunOptions options;
    options.unsetEnv = {"LC_ALL", "LC_MESSAGES", "LANG"};
    if (!lang.empty()) {
        options.setEnv["LANG"] = lang;
    }
    return options;
}

RunResult speech(const std::vector<std::string>& arguments,
                 const RunOptions& options = withLocale("en_US.UTF-8")) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testsupport::run(argv, options);
}

// Runs a media command (sox, ffmpeg, espeak-ng) and fails the test if it fails.
void make(const std::vector<std::string>& argv) {
    const RunResult result = testsupport::run(argv);
    ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.err;
}

struct Word {
    std::string text;
    std::int64_t startMs, endMs;
    bool leadingSpace;
};
struct ParsedCue {
    std::string id, text;
    std::int64_t startMs, endMs;
    std::vector<Word> words;
};

// The cues of a result document; fails the test on anything else.
std::vector<ParsedCue> cuesOf(const RunResult& result) {
    std::vector<ParsedCue> cues;
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(!result.out.empty() && result.out.back() == '\n');
    const auto document = json::readDocument(result.out);
    EXPECT_TRUE(document) << result.out;
    if (!document) {
        return cues;
    }
    const json::Value* array = document->find("cues");
    EXPECT_TRUE(array && array->isArray()) << result.out;
    EXPECT_EQ(document->asObject()->size(), 1u);
    if (!array || !array->isArray()) {
        return cues;
    }
    for (const json::Value& cue : *array->asArray()) {
        EXPECT_EQ(cue.asObject()->size(), 5u);
        ParsedCue parsed{*cue.find("id")->asString(),
                         *cue.find("text")->asString(),
                         *cue.find("startMs")->asInteger(),
                         *cue.find("endMs")->asInteger(),
                         {}};
        for (const json::Value& word : *cue.find("words")->asArray()) {
            EXPECT_EQ(word.asObject()->size(), 4u);
            parsed.words.push_back(
                {*word.find("text")->asString(), *word.find("startMs")->asInteger(),
                 *word.find("endMs")->asInteger(), *word.find("leadingSpace")->asBool()});
        }
        cues.push_back(std::move(parsed));
    }
    return cues;
}

std::vector<std::string> wordsOf(const std::vector<ParsedCue>& cues) {
    std::vector<std::string> words;
    for (const auto& cue : cues) {
        for (const auto& word : cue.words) {
            words.push_back(word.text);
        }
    }
    return words;
}

// Cues in order, numbered from 0, each inside the audio; words in order inside their cue.
void expectWellFormed(const std::vector<ParsedCue>& cues, std::int64_t durationMs) {
    std::int64_t previousEnd = 0;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const ParsedCue& cue = cues[i];
        EXPECT_EQ(cue.id, "system-" + std::to_string(i));
        EXPECT_GE(cue.startMs, previousEnd) << cue.id;
        EXPECT_LT(cue.startMs, cue.endMs) << cue.id;
        EXPECT_LE(cue.endMs, durationMs) << cue.id;
        ASSERT_FALSE(cue.words.empty());
        std::string joined;
        std::int64_t wordEnd = cue.startMs;
        for (std::size_t k = 0; k < cue.words.size(); ++k) {
            const Word& word = cue.words[k];
            EXPECT_GE(word.startMs, wordEnd) << word.text;
            EXPECT_LT(word.startMs, word.endMs) << word.text;
            EXPECT_LE(word.endMs, cue.endMs) << word.text;
            EXPECT_EQ(word.leadingSpace, k > 0) << word.text;
            joined += (k > 0 ? " " : "") + word.text;
            wordEnd = word.endMs;
        }
        EXPECT_EQ(cue.text, joined);
        previousEnd = cue.endMs;
    }
}

class SpeechTool : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/speech-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        const std::string speechDir = testsupport::fixturePath("speech/");
        const auto librivox = [&](const char* n) { return speechDir + "librivox-" + n + ".wav"; };
        // A 60.0 s chunk and a 60.01 s chunk joined from the recordings.
        std::vector<std::string> join{"/usr/bin/sox"};
        for (int round = 0; round < 3; ++round) {
            for (const char* n : {"0870", "0880", "0890", "0920"}) {
                join.push_back(librivox(n));
            }
        }
        auto sixty = join;
        sixty.insert(sixty.end(), {path("sixty.wav"), "trim", "0", "960000s"});
        make(sixty);
        auto over = join;
        over.insert(over.end(), {path("over.wav"), "trim", "0", "960160s"});
        make(over);
        // Header only: a WAV with no sample frames.
        make({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", "-b", "16", path("empty.wav"), "trim",
              "0", "0"});
        std::ofstream(path("zero-bytes.wav")).flush();
        std::ofstream(path("text.wav")) << "This is not audio, only text.\n";
        // The same recording as MP3 and M4A.
        make({"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i", librivox("0920"), "-b:a", "192k",
              path("0920.mp3")});
        make({"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i", librivox("0920"), "-c:a", "aac",
              "-b:a", "192k", path("0920.m4a")});
        // A stereo PCM WAV at 44.1 kHz, whose header names no channel layout.
        make({"/usr/bin/sox", librivox("0920"), "-c", "2", "-r", "44100", path("0920-stereo.wav")});
        // One sentence twice, with a 1 s pause between.
        make({"/usr/bin/espeak-ng", "-v", "en-us+klatt", "-m", "-w", path("pause.wav"),
              "<speak>The weather is nice today.<break time=\"1000ms\"/>The weather is nice "
              "today.</speak>"});
    }

    static void TearDownTestSuite() { fs::remove_all(dir); }

    static std::string path(const std::string& name) { return dir + "/" + name; }

    static inline std::string dir;
};

// Outcomes decided before any recognition: exact bytes, code, and a silent standard error.
struct Outcome {
    const char* name;
    std::vector<std::string> arguments;  // "@" at the start of an argument: the media folder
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
            argument = path(argument.substr(1));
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
        Outcome{"unsupportedLanguage", {"transcribe", "@pause.wav", "zh-CN"}, kUnsupported, 4},
        Outcome{
            "localeOutsideTheModels", {"transcribe", "@pause.wav", "../../etc"}, kUnsupported, 4},
        Outcome{
            "fileCheckedBeforeLanguage", {"transcribe", "@missing.wav", "zh-CN"}, kUnreadable, 3},
        Outcome{"statusEnUs", {"status", "en-US"}, kStatusEnUs, 0},
        Outcome{"statusEnUnderscoreUs", {"status", "en_US"}, kStatusEnUs, 0},
        Outcome{"statusMixedCase", {"status", "EN-us"}, kStatusEnUs, 0},
        Outcome{"statusZhCn", {"status", "zh-CN"}, statusUnsupported("zh-CN"), 0},
        Outcome{"statusPath", {"status", "../../etc"}, statusUnsupported("..\\/..\\/etc"), 0},
        Outcome{"statusSpacesKept", {"status", " en-US"}, statusUnsupported(" en-US"), 0},
        Outcome{
            "statusNotUtf8", {"status", "\xff"}, "{\"error\":\"无法输出语音识别结果。\"}\n", 0}),
    [](const testing::TestParamInfo<Outcome>& info) { return info.param.name; });

TEST_F(SpeechTool, StatusWithoutALocaleUsesTheUsersLocale) {
    for (const char* lang : {"", "C", "POSIX", "en_US.UTF-8"}) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"status"}, {"status", ""}, {"status", "   "}}) {
            const RunResult result = speech(arguments, withLocale(lang));
            EXPECT_EQ(result.out, kStatusEnUs) << lang;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
        }
    }
    EXPECT_EQ(speech({"status"}, withLocale("zh_CN.UTF-8")).out, statusUnsupported("zh_CN"));
    RunOptions lcAll = withLocale("en_US.UTF-8");
    lcAll.setEnv["LC_ALL"] = "de_DE.UTF-8";
    EXPECT_EQ(speech({"status", " "}, lcAll).out, statusUnsupported("de_DE"));
    EXPECT_EQ(speech({"transcribe", path("pause.wav")}, withLocale("zh_CN.UTF-8")).out,
              kUnsupported);
}

TEST_F(SpeechTool, RecordingBecomesOrderedCuesInsideTheAudio) {
    // librivox-0920.wav lasts 6.05 s.
    const RunResult result =
        speech({"transcribe", testsupport::fixturePath("speech/librivox-0920.wav"), "en-US"});
    const auto cues = cuesOf(result);
    ASSERT_FALSE(cues.empty()) << result.out;
    expectWellFormed(cues, 6050);
    const auto words = wordsOf(cues);
    std::string text;
    for (const auto& word : words) {
        text += word + " ";
    }
    EXPECT_NE(text.find("had he married a more amiable woman"), std::string::npos) << text;
}

TEST_F(SpeechTool, PauseOfOneSecondSplitsTheSentences) {
    const auto cues = cuesOf(speech({"transcribe", path("pause.wav")}));
    ASSERT_EQ(cues.size(), 2u);
    expectWellFormed(cues, 4000);
    EXPECT_GT(cues[1].startMs - cues[0].endMs, 650);
    for (const auto& cue : cues) {
        EXPECT_NE(cue.text.find("weather is nice today"), std::string::npos) << cue.text;
    }
}

TEST_F(SpeechTool, OtherFormatsGiveTheSameWords) {
    const auto fromWav = wordsOf(
        cuesOf(speech({"transcribe", testsupport::fixturePath("speech/librivox-0920.wav")})));
    ASSERT_GT(fromWav.size(), 10u);
    EXPECT_EQ(wordsOf(cuesOf(speech({"transcribe", path("0920.mp3")}))), fromWav);
    EXPECT_EQ(wordsOf(cuesOf(speech({"transcribe", path("0920.m4a")}))), fromWav);
    EXPECT_EQ(wordsOf(cuesOf(speech({"transcribe", path("0920-stereo.wav")}))), fromWav);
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
    std::ofstream(path("remote.m3u8")) << "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:5.0,\n"
                                       << url << "\n#EXT-X-ENDLIST\n";
    for (const char* name : {"remote.m3u8"}) {
        const RunResult result = speech({"transcribe", path(name)});
        EXPECT_EQ(result.out, kUnreadable);
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);  // nobody connected
    close(listener);
}

TEST_F(SpeechTool, SixtySecondChunkIsAccepted) {
    const auto cues = cuesOf(speech({"transcribe", path("sixty.wav"), "en_US.UTF-8"}));
    ASSERT_GT(cues.size(), 3u);
    expectWellFormed(cues, 60000);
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
    const std::optional<std::string> plist = elfSection(kTool, "__info_plist");
    ASSERT_TRUE(plist);
    std::ifstream source(testsupport::sourcePath("system-speech/Info.plist"), std::ios::binary);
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

#include "tests/system-speech/speech_e2e.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/json.h"

namespace system_speech_test {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::string hubCacheFolder() {
    if (auto cache = environmentValue("HF_HUB_CACHE")) {
        return *cache;
    }
    if (auto home = environmentValue("HF_HOME")) {
        return *home + "/hub";
    }
    if (auto cache = environmentValue("XDG_CACHE_HOME")) {
        return *cache + "/huggingface/hub";
    }
    return environmentValue("HOME").value_or("") + "/.cache/huggingface/hub";
}

// "a,b" for two of the processors this process may run on, spread over the pairs by
// process id so that tests running side by side tend to get different ones; empty when
// there are no more than two.
std::string twoProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return "";
    }
    std::vector<int> usable;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            usable.push_back(cpu);
        }
    }
    if (usable.size() <= 2) {
        return "";
    }
    const std::size_t pair = static_cast<std::size_t>(getpid()) % (usable.size() / 2);
    return std::to_string(usable[2 * pair]) + "," + std::to_string(usable[2 * pair + 1]);
}

}  // namespace

std::string toolPath() {
    return test_support::toolPath("tessaloop-system-speech");
}

std::string errorDocument(const std::string& message) {
    return R"({"error":")" + message + "\"}\n";
}

std::string hubName(Model model) {
    switch (model) {
        case Model::tiny:
            return "openai/whisper-tiny";
        case Model::base:
            return "openai/whisper-base";
        case Model::small:
            break;
    }
    return "openai/whisper-small";
}

std::string cachedModelFolder(Model model) {
    std::string repository = hubName(model);
    repository.replace(repository.find('/'), 1, "--");
    const std::string root = hubCacheFolder() + "/models--" + repository;
    std::ifstream refs(root + "/refs/main");
    std::string revision;
    std::getline(refs, revision);
    const std::string snapshot = root + "/snapshots/" + revision;
    EXPECT_TRUE(!revision.empty() && fs::is_directory(snapshot))
        << hubName(model) << " is not in the model hub's cache at " << hubCacheFolder()
        << "; fetch it with: bash scripts/setup.d/speech-models.sh";
    return snapshot;
}

RunOptions userEnvironment(const std::string& lang, const std::string& model) {
    RunOptions options;
    options.unsetEnv = {"LC_ALL", "LC_MESSAGES", "LANG"};
    if (!lang.empty()) {
        options.setEnv["LANG"] = lang;
    }
    options.setEnv["TESSALOOP_SPEECH_MODEL"] = model;
    return options;
}

RunResult speech(const std::vector<std::string>& arguments, const RunOptions& options) {
    std::vector<std::string> argv{toolPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test_support::run(argv, options);
}

RunResult transcribe(const std::string& path, const std::string& locale, Model model) {
    return transcribe(path, locale, userEnvironment("en_US.UTF-8", hubName(model)));
}

RunResult transcribe(const std::string& path, const std::string& locale,
                     const RunOptions& options) {
    std::vector<std::string> argv;
    if (const std::string processors = twoProcessors(); !processors.empty()) {
        argv = {"/usr/bin/taskset", "-c", processors};
    }
    argv.insert(argv.end(), {toolPath(), "transcribe", path, locale});
    return test_support::run(argv, options);
}

RunResult transcribeWithin(std::uint64_t addressSpaceBytes, const std::string& path,
                           const std::string& locale, const RunOptions& options) {
    std::vector<std::string> argv{test_support::programPath("prlimit"),
                                  "--as=" + std::to_string(addressSpaceBytes), "--"};
    if (const std::string processors = twoProcessors(); !processors.empty()) {
        argv.insert(argv.end(), {"/usr/bin/taskset", "-c", processors});
    }
    argv.insert(argv.end(), {toolPath(), "transcribe", path, locale});
    return test_support::run(argv, options);
}

void make(const std::vector<std::string>& argv) {
    const RunResult result = test_support::run(argv);
    ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.err;
}

std::int64_t sampleFrames(const std::string& path) {
    const RunResult result = test_support::run({"/usr/bin/soxi", "-s", path});
    EXPECT_EQ(result.status, 0) << path << ": " << result.err;
    return std::atoll(result.out.c_str());
}

std::vector<Cue> cuesOf(const RunResult& result) {
    std::vector<Cue> cues;
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(!result.out.empty() && result.out.back() == '\n' &&
                result.out.find('\n') == result.out.size() - 1)
        << result.out;
    const auto document = common::json::readDocument(result.out);
    EXPECT_TRUE(document) << result.out;
    if (!document) {
        return cues;
    }
    const common::json::Value* array = document->find("cues");
    EXPECT_TRUE(array && array->isArray()) << result.out;
    EXPECT_EQ(document->asObject()->size(), 1u);
    if (!array || !array->isArray()) {
        return cues;
    }
    for (const common::json::Value& cue : *array->asArray()) {
        EXPECT_EQ(cue.asObject()->size(), 5u);
        Cue parsed{*cue.find("id")->asString(),
                   *cue.find("text")->asString(),
                   *cue.find("startMs")->asInteger(),
                   *cue.find("endMs")->asInteger(),
                   {}};
        for (const common::json::Value& word : *cue.find("words")->asArray()) {
            EXPECT_EQ(word.asObject()->size(), 4u);
            parsed.words.push_back(
                {*word.find("text")->asString(), *word.find("startMs")->asInteger(),
                 *word.find("endMs")->asInteger(), *word.find("leadingSpace")->asBool()});
        }
        cues.push_back(std::move(parsed));
    }
    return cues;
}

std::vector<std::string> wordTexts(const std::vector<Cue>& cues) {
    std::vector<std::string> words;
    for (const Cue& cue : cues) {
        for (const Word& word : cue.words) {
            words.push_back(word.text);
        }
    }
    return words;
}

std::string spokenText(const std::vector<Cue>& cues) {
    std::string text;
    for (const Cue& cue : cues) {
        text += (text.empty() ? "" : " ") + cue.text;
    }
    return text;
}

void expectWellFormed(const std::vector<Cue>& cues, std::int64_t durationMs,
                      const std::string& separator) {
    std::int64_t previousEnd = 0;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const Cue& cue = cues[i];
        EXPECT_EQ(cue.id, "system-" + std::to_string(i));
        EXPECT_GE(cue.startMs, previousEnd) << cue.id;
        EXPECT_LT(cue.startMs, cue.endMs) << cue.id;
        EXPECT_LE(cue.endMs, durationMs) << cue.id;
        ASSERT_FALSE(cue.words.empty()) << cue.id;
        std::string joined;
        std::int64_t wordEnd = cue.startMs;
        for (std::size_t k = 0; k < cue.words.size(); ++k) {
            const Word& word = cue.words[k];
            EXPECT_GE(word.startMs, wordEnd) << word.text;
            // At least 1 ms, unless cut off by the end of its cue.
            EXPECT_TRUE(word.startMs < word.endMs || word.endMs == cue.endMs) << word.text;
            EXPECT_LE(word.endMs, cue.endMs) << word.text;
            EXPECT_EQ(word.leadingSpace, k > 0 && separator == " ") << word.text;
            EXPECT_FALSE(word.text.empty()) << cue.id;
            joined += (k > 0 ? separator : "") + word.text;
            wordEnd = word.endMs;
        }
        EXPECT_EQ(cue.text, joined);
        previousEnd = cue.endMs;
    }
}

void expectEveryWordLasts(const std::vector<Cue>& cues) {
    for (const Cue& cue : cues) {
        for (const Word& word : cue.words) {
            EXPECT_LT(word.startMs, word.endMs) << cue.id << ": " << word.text;
        }
    }
}

MediaFolder::MediaFolder() {
    char pattern[] = "/tmp/speech-e2e-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    dir_ = pattern;
}

MediaFolder::~MediaFolder() {
    if (!dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
}

std::string librivox(const std::string& number) {
    return test_support::fixturePath("speech/librivox-" + number + ".wav");
}

}  // namespace system_speech_test

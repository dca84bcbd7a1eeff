// The character error rate of the tool on Mandarin: each sentence of
// mandarin_sentences.txt spoken by espeak-ng's cmn-latn-pinyin voice and transcribed with
// the zh-CN locale, once per Whisper model, on the same two processors. Prints, per model,
// the character error rate over all sentences (spaces and punctuation ignored), the
// sentences it got wrong beside what was said, and the mean whole run.
//
//   bench_system_speech_mandarin [models] [cpus]   (models "a,b", default
//                                                   openai/whisper-small,openai/whisper-base,
//                                                   openai/whisper-tiny; cpus "a,b", default
//                                                   the last two this process may use)
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "common/json.h"
#include "tests/support/process.h"
#include "tests/system-speech/speech_scoring.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

std::string lastTwoProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> usable;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                usable.push_back(cpu);
            }
        }
    }
    if (usable.size() < 2) {
        return "0";
    }
    return std::to_string(usable[usable.size() - 2]) + "," + std::to_string(usable.back());
}

std::string cueText(const std::string& out) {
    std::string text;
    const auto document = common::json::readDocument(out);
    const common::json::Value* cues = document ? document->find("cues") : nullptr;
    if (cues == nullptr || !cues->isArray()) {
        return text;
    }
    for (const common::json::Value& cue : *cues->asArray()) {
        text += *cue.find("text")->asString();
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> models = split(
        argc > 1 ? argv[1] : "openai/whisper-small,openai/whisper-base,openai/whisper-tiny", ',');
    const std::string cpus = argc > 2 ? argv[2] : lastTwoProcessors();
    std::vector<std::string> sentences;
    {
        std::ifstream in(test_support::sourcePath("bench/system-speech/mandarin_sentences.txt"));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] != '#') {
                sentences.push_back(line);
            }
        }
    }
    char pattern[] = "/tmp/speech-mandarin-XXXXXX";
    if (sentences.empty() || mkdtemp(pattern) == nullptr) {
        std::cerr << "no sentences, or no scratch folder\n";
        return 1;
    }
    const std::string dir = pattern;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const std::string wav = dir + "/" + std::to_string(i) + ".wav";
        if (test_support::run(
                {"/usr/bin/espeak-ng", "-v", "cmn-latn-pinyin", "-w", wav, sentences[i]})
                .status != 0) {
            std::cerr << "espeak-ng failed\n";
            return 1;
        }
    }
    const std::string tool = test_support::toolPath("tessaloop-system-speech");
    std::size_t characters = 0;
    for (const std::string& sentence : sentences) {
        characters += system_speech_test::scoredCharacters(sentence).size();
    }
    std::cout << sentences.size() << " sentences, " << characters
              << " characters, espeak-ng cmn-latn-pinyin, zh-CN, on CPUs " << cpus << "\n";
    for (const std::string& model : models) {
        test_support::RunOptions options;
        options.setEnv["TESSALOOP_SPEECH_MODEL"] = model;
        system_speech_test::ErrorCount total;
        double seconds = 0;
        std::ostringstream wrong;
        for (std::size_t i = 0; i < sentences.size(); ++i) {
            const test_support::RunResult result =
                test_support::run({"/usr/bin/taskset", "-c", cpus, tool, "transcribe",
                                   dir + "/" + std::to_string(i) + ".wav", "zh-CN"},
                                  options);
            if (result.status != 0) {
                std::cerr << model << ": the tool failed (" << result.status << "): " << result.out;
                return 1;
            }
            seconds += result.seconds;
            const std::string heard = cueText(result.out);
            const auto errors = system_speech_test::characterErrors(sentences[i], heard);
            total += errors;
            if (errors.edits > 0) {
                wrong << "  " << errors.edits << "  " << sentences[i] << "  ->  " << heard << "\n";
            }
        }
        std::cout << "\n"
                  << model << ": CER " << std::fixed << std::setprecision(1) << 100 * total.rate()
                  << " % (" << total.edits << " of " << total.referenceLength << "), mean run "
                  << std::setprecision(2) << seconds / static_cast<double>(sentences.size())
                  << " s\n"
                  << wrong.str();
    }
    fs::remove_all(dir);
    return 0;
}

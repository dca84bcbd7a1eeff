// Transcribes a 60 s chunk joined from the LibriVox recordings with the tool and with the
// stock pocketsphinx_batch decoder on the same audio, and prints both run times, their
// ratio and each word error rate against the reference transcriptions.
//
//   bench_system_speech [runs]    (default 3; the fastest run of each counts)
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "common/json.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

const char* const kJoined[] = {"0870", "0880", "0890", "0920", "0870", "0880",
                               "0890", "0920", "0870", "0880", "0890"};

std::vector<std::string> wordsIn(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        words.push_back(word);
    }
    return words;
}

// Word-level edit distance over the reference length.
double wordErrorRate(const std::vector<std::string>& reference,
                     const std::vector<std::string>& hypothesis) {
    std::vector<std::size_t> row(hypothesis.size() + 1);
    for (std::size_t j = 0; j < row.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= reference.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                               diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return reference.empty()
               ? 0.0
               : static_cast<double>(row.back()) / static_cast<double>(reference.size());
}

// Reference words per recording, from "<s> words </s> (librivox-0870)" lines.
std::map<std::string, std::string> references(const std::string& file) {
    std::map<std::string, std::string> result;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto open = line.rfind('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::string text = line.substr(0, open);
        for (const char* marker : {"<s>", "</s>"}) {
            const auto at = text.find(marker);
            if (at != std::string::npos) {
                text.erase(at, std::string(marker).size());
            }
        }
        result[line.substr(open + 1, close - open - 1)] = text;
    }
    return result;
}

std::string toolWords(const std::string& out) {
    std::string text;
    const auto document = json::readDocument(out);
    const json::Value* cues = document ? document->find("cues") : nullptr;
    if (cues == nullptr || !cues->isArray()) {
        return text;
    }
    for (const json::Value& cue : *cues->asArray()) {
        for (const json::Value& word : *cue.find("words")->asArray()) {
            text += *word.find("text")->asString() + " ";
        }
    }
    return text;
}

std::string batchWords(const std::string& hypFile) {
    std::ifstream in(hypFile);
    std::string line;
    std::getline(in, line);
    return line.substr(0, line.rfind('('));
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char pattern[] = "/tmp/speech-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::string dir = pattern;
    const std::string speech = testsupport::fixturePath("speech/");
    const std::string chunk = dir + "/chunk.wav";

    // 58.27 s of speech padded with silence to exactly 60.0 s.
    std::vector<std::string> join{"/usr/bin/sox"};
    std::string referenceText;
    const auto referenceOf = references(speech + "transcription.txt");
    for (const char* n : kJoined) {
        join.push_back(speech + "librivox-" + n + ".wav");
        referenceText += referenceOf.at(std::string("librivox-") + n) + " ";
    }
    join.insert(join.end(), {chunk, "pad", "0", "1.73"});
    if (testsupport::run(join).status != 0) {
        std::cerr << "sox failed\n";
        return 1;
    }
    std::ofstream(dir + "/batch.ctl") << "chunk\n";
    const std::string model = "/usr/share/pocketsphinx/model/en-us";
    const std::vector<std::string> batch{"/usr/bin/pocketsphinx_batch",
                                         "-adcin",
                                         "yes",
                                         "-cepdir",
                                         dir,
                                         "-cepext",
                                         ".wav",
                                         "-ctl",
                                         dir + "/batch.ctl",
                                         "-hyp",
                                         dir + "/batch.hyp",
                                         "-hmm",
                                         model + "/en-us",
                                         "-lm",
                                         model + "/en-us.lm.bin",
                                         "-dict",
                                         model + "/cmudict-en-us.dict"};
    const std::vector<std::string> tool{testsupport::toolPath("tessaloop-system-speech"),
                                        "transcribe", chunk, "en-US"};

    testsupport::RunOptions options;
    options.timeout = std::chrono::milliseconds(300000);
    double toolSeconds = 1e9, batchSeconds = 1e9;
    std::string toolText, batchText;
    for (int i = 0; i < runs; ++i) {
        const auto t = testsupport::run(tool, options);
        const auto b = testsupport::run(batch, options);
        if (t.status != 0 || b.status != 0) {
            std::cerr << "a run failed: tool " << t.status << ", batch " << b.status << "\n";
            return 1;
        }
        toolSeconds = std::min(toolSeconds, t.seconds);
        batchSeconds = std::min(batchSeconds, b.seconds);
        toolText = toolWords(t.out);
        batchText = batchWords(dir + "/batch.hyp");
    }
    fs::remove_all(dir);

    const auto reference = wordsIn(referenceText);
    std::cout.setf(std::ios::fixed);
    std::cout.precision(3);
    std::cout << "60.0 s chunk, " << reference.size() << " reference words, best of " << runs
              << " runs\n";
    std::cout << "tessaloop-system-speech: " << toolSeconds << " s, WER "
              << 100 * wordErrorRate(reference, wordsIn(toolText)) << " %\n";
    std::cout << "pocketsphinx_batch:      " << batchSeconds << " s, WER "
              << 100 * wordErrorRate(reference, wordsIn(batchText)) << " %\n";
    std::cout << "time ratio (tool / stock): " << toolSeconds / batchSeconds << "\n";
    return 0;
}

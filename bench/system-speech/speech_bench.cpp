// Transcribes a 60 s chunk joined from the LibriVox recordings with the tool, once per
// Whisper model, and with the stock pocketsphinx_batch decoder on the same audio, all on
// the same two processors in the same run. Prints each one's whole run, its word error
// rate against the reference transcriptions, the tool's model load time and each one's peak
// memory, and the tool's figures as ratios to the stock decoder's.
//
//   bench_system_speech [runs] [cpus]    (default 3 runs, the fastest counts; cpus "a,b",
//                                         default the last two this process may use)
//
// Model load is the whole run on one second of digital silence (the model is read and
// checked, but no passage needs the network) less the run of `status`, which starts the
// process and reads only the model's small files.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>

#include "common/json.h"
#include "tests/support/process.h"
#include "tests/system-speech/speech_scoring.h"

namespace {

namespace fs = std::filesystem;

const char* const kJoined[] = {"0870", "0880", "0890", "0920", "0870", "0880",
                               "0890", "0920", "0870", "0880", "0890"};
constexpr double kChunkSeconds = 60.0;
const char* const kModels[] = {"openai/whisper-tiny", "openai/whisper-base",
                               "openai/whisper-small"};
const std::string kDefaultModel = "openai/whisper-base";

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

struct Measured {
    double seconds = 1e9;    // fastest run
    long peakKilobytes = 0;  // largest of the runs
    std::string out;         // standard output of the last run
    int status = 0;
    std::string err;
};

// Runs `argv` `runs` times on `cpus` under /usr/bin/time for the peak resident memory.
Measured measure(const std::vector<std::string>& argv, const std::string& cpus, int runs,
                 const std::string& scratch, const test_support::RunOptions& options = {}) {
    Measured measured;
    const std::string memoryFile = scratch + "/peak-memory";
    std::vector<std::string> timed{"/usr/bin/time",    "-f", "%M", "-o", memoryFile,
                                   "/usr/bin/taskset", "-c", cpus};
    timed.insert(timed.end(), argv.begin(), argv.end());
    for (int i = 0; i < runs; ++i) {
        const test_support::RunResult result = test_support::run(timed, options);
        measured.seconds = std::min(measured.seconds, result.seconds);
        measured.out = result.out;
        measured.err = result.err;
        measured.status = result.status;
        std::ifstream memory(memoryFile);
        long kilobytes = 0;
        memory >> kilobytes;
        measured.peakKilobytes = std::max(measured.peakKilobytes, kilobytes);
        if (result.status != 0) {
            break;
        }
    }
    return measured;
}

std::string toolText(const std::string& out) {
    std::string text;
    const auto document = common::json::readDocument(out);
    const common::json::Value* cues = document ? document->find("cues") : nullptr;
    if (cues == nullptr || !cues->isArray()) {
        return text;
    }
    for (const common::json::Value& cue : *cues->asArray()) {
        text += *cue.find("text")->asString() + " ";
    }
    return text;
}

std::string batchText(const std::string& hypFile) {
    std::ifstream in(hypFile);
    std::string line;
    std::getline(in, line);
    return line.substr(0, line.rfind('('));
}

struct ModelFigures {
    std::string model;
    Measured whole, silent, status;
    system_speech_test::ErrorCount errors;
    double loadSeconds() const { return std::max(0.0, silent.seconds - status.seconds); }
};

std::string megabytes(long kilobytes) {
    std::ostringstream text;
    text << (kilobytes + 512) / 1024 << " MB";
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string cpus = argc > 2 ? argv[2] : lastTwoProcessors();
    char pattern[] = "/tmp/speech-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::string dir = pattern;
    const std::string speech = test_support::fixturePath("speech/");
    const std::string chunk = dir + "/chunk.wav";
    const std::string silence = dir + "/silence.wav";

    // 58.27 s of speech padded with silence to exactly 60.0 s (960000 frames at 16 kHz).
    std::vector<std::string> join{"/usr/bin/sox"};
    std::string reference;
    const auto references = system_speech_test::referenceTranscripts(speech + "transcription.txt");
    for (const char* n : kJoined) {
        join.push_back(speech + "librivox-" + n + ".wav");
        reference += references.at(std::string("librivox-") + n) + " ";
    }
    join.insert(join.end(), {chunk, "pad", "0", "27680s"});
    if (test_support::run(join).status != 0 ||
        test_support::run({"/usr/bin/sox", "-r", "16000", "-n", "-r", "16000", "-c", "1", "-b",
                           "16", silence, "trim", "0", "1"})
                .status != 0) {
        std::cerr << "sox failed\n";
        return 1;
    }

    std::ofstream(dir + "/batch.ctl") << "chunk\n";
    const std::string stock = "/usr/share/pocketsphinx/model/en-us";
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
                                         stock + "/en-us",
                                         "-lm",
                                         stock + "/en-us.lm.bin",
                                         "-dict",
                                         stock + "/cmudict-en-us.dict"};
    const std::string tool = test_support::toolPath("tessaloop-system-speech");

    const Measured stockRun = measure(batch, cpus, runs, dir);
    if (stockRun.status != 0) {
        std::cerr << "pocketsphinx_batch failed (" << stockRun.status << ")\n";
        return 1;
    }
    const auto stockErrors =
        system_speech_test::wordErrors(reference, batchText(dir + "/batch.hyp"));

    std::vector<ModelFigures> figures;
    for (const char* model : kModels) {
        test_support::RunOptions options;
        options.setEnv["TESSALOOP_SPEECH_MODEL"] = model;
        ModelFigures f{model, {}, {}, {}, {}};
        f.status = measure({tool, "status", "en-US"}, cpus, runs, dir, options);
        if (f.status.out.find("\"available\":true") == std::string::npos) {
            std::cout << model << ": not in the model hub's cache, skipped\n";
            continue;
        }
        f.silent = measure({tool, "transcribe", silence, "en-US"}, cpus, runs, dir, options);
        f.whole = measure({tool, "transcribe", chunk, "en-US"}, cpus, runs, dir, options);
        if (f.whole.status != 0 || f.silent.status != 0) {
            std::cerr << model << ": the tool failed: " << f.whole.out << f.silent.out << "\n";
            return 1;
        }
        f.errors = system_speech_test::wordErrors(reference, toolText(f.whole.out));
        figures.push_back(std::move(f));
    }
    fs::remove_all(dir);

    std::cout << std::fixed << std::setprecision(2);
    std::cout << "60.0 s chunk (58.27 s of speech, " << stockErrors.referenceLength
              << " reference words), on CPUs " << cpus << ", fastest of " << runs << " runs\n";
    std::cout << "word error rate: case and punctuation ignored, \"Mr.\" read as \"mister\"\n\n";
    std::cout << "pocketsphinx_batch: " << stockRun.seconds << " s ("
              << stockRun.seconds / kChunkSeconds << " x real time), WER "
              << 100 * stockErrors.rate() << " %, peak " << megabytes(stockRun.peakKilobytes)
              << "\n\n";
    std::cout << std::left << std::setw(22) << "model" << std::setw(11) << "whole run"
              << std::setw(13) << "x real time" << std::setw(10) << "/ stock" << std::setw(9)
              << "WER" << std::setw(10) << "/ stock" << std::setw(12) << "model load"
              << "peak memory\n";
    for (const ModelFigures& f : figures) {
        std::ostringstream whole, wer, load;
        whole << std::fixed << std::setprecision(2) << f.whole.seconds << " s";
        wer << std::fixed << std::setprecision(2) << 100 * f.errors.rate() << " %";
        load << std::fixed << std::setprecision(2) << f.loadSeconds() << " s";
        std::cout << std::setw(22) << f.model << std::setw(11) << whole.str() << std::setw(13)
                  << f.whole.seconds / kChunkSeconds << std::setw(10)
                  << f.whole.seconds / stockRun.seconds << std::setw(9) << wer.str()
                  << std::setw(10)
                  << (stockErrors.rate() > 0 ? f.errors.rate() / stockErrors.rate() : 0.0)
                  << std::setw(12) << load.str() << megabytes(f.whole.peakKilobytes) << "\n";
    }
    for (const ModelFigures& f : figures) {
        if (f.model != kDefaultModel) {
            continue;
        }
        const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
        std::cout << "\ngoals for the default model (" << f.model << "):\n"
                  << "  WER <= 8 %:                 " << verdict(f.errors.rate() <= 0.08) << "\n"
                  << "  whole run <= 0.25 x real:   "
                  << verdict(f.whole.seconds <= 0.25 * kChunkSeconds) << "\n"
                  << "  model load <= 1 s:          " << verdict(f.loadSeconds() <= 1.0) << "\n"
                  << "  peak memory <= 1 GB:        "
                  << verdict(f.whole.peakKilobytes <= 1024 * 1024) << "\n";
    }
    return 0;
}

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
//
// When bench/system-speech/peers/setup.sh has set up the peers (in $TESSALOOP_SPEECH_PEERS,
// else ~/.cache/tessaloop/speech-bench-peers), each model is also transcribed, on the same
// chunk and processors, by faster-whisper (int8, greedy and beam 5) and whisper.cpp (16-bit,
// 8-bit q8_0 and 5-bit q5_1 weights, greedy), each a whole process on two threads; the
// tool's whole run and peak memory are printed as ratios to each peer's.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

// The peers' virtual environment, or empty when it has not been set up.
std::string peersFolder() {
    const char* named = std::getenv("TESSALOOP_SPEECH_PEERS");
    std::string folder;
    if (named != nullptr && *named != '\0') {
        folder = named;
    } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache) {
        folder = std::string(cache) + "/tessaloop/speech-bench-peers";
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        folder = std::string(home) + "/.cache/tessaloop/speech-bench-peers";
    }
    return fs::exists(folder + "/bin/python") ? folder : std::string();
}

struct PeerFigures {
    std::string model, peer;
    Measured whole;
    system_speech_test::ErrorCount errors;
};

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

    std::vector<PeerFigures> peers;
    const std::string peersDir = peersFolder();
    const std::string peerScript =
        test_support::sourcePath("bench/system-speech/peers/transcribe.py");
    for (const ModelFigures& f : figures) {
        if (peersDir.empty()) {
            break;
        }
        const std::string size = f.model.substr(f.model.rfind('-') + 1);
        const std::string ct2 = peersDir + "/models/ct2-int8-" + size;
        const auto ggml = [&](const std::string& kind) {
            return peersDir + "/models/ggml-" + kind + "-" + size + ".bin";
        };
        const std::string python = peersDir + "/bin/python";
        const std::vector<std::pair<std::string, std::vector<std::string>>> peerRuns{
            {"faster-whisper int8 greedy",
             {python, peerScript, "faster-whisper", ct2, chunk, "en", "1"}},
            {"faster-whisper int8 beam 5",
             {python, peerScript, "faster-whisper", ct2, chunk, "en", "5"}},
            {"whisper.cpp f16 greedy",
             {python, peerScript, "whisper.cpp", ggml("f16"), chunk, "en"}},
            {"whisper.cpp q8_0 greedy",
             {python, peerScript, "whisper.cpp", ggml("q8_0"), chunk, "en"}},
            {"whisper.cpp q5_1 greedy",
             {python, peerScript, "whisper.cpp", ggml("q5_1"), chunk, "en"}},
        };
        for (const auto& [peer, argv] : peerRuns) {
            if (!fs::exists(argv[3])) {
                continue;
            }
            PeerFigures p{f.model, peer, measure(argv, cpus, runs, dir), {}};
            if (p.whole.status != 0) {
                std::cerr << peer << " (" << f.model << ") failed: " << p.whole.err << "\n";
                continue;
            }
            p.errors = system_speech_test::wordErrors(reference, p.whole.out);
            peers.push_back(std::move(p));
        }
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
    if (!peers.empty()) {
        std::cout << "\npeers, same chunk and CPUs (ours / peer: whole run, peak memory):\n";
        std::cout << std::setw(22) << "model" << std::setw(28) << "peer" << std::setw(11)
                  << "whole run" << std::setw(9) << "WER" << std::setw(13) << "peak memory"
                  << std::setw(12) << "ours/peer"
                  << "memory ours/peer\n";
        for (const PeerFigures& p : peers) {
            const auto ours =
                std::find_if(figures.begin(), figures.end(),
                             [&](const ModelFigures& f) { return f.model == p.model; });
            std::ostringstream whole, wer;
            whole << std::fixed << std::setprecision(2) << p.whole.seconds << " s";
            wer << std::fixed << std::setprecision(2) << 100 * p.errors.rate() << " %";
            std::cout << std::setw(22) << p.model << std::setw(28) << p.peer << std::setw(11)
                      << whole.str() << std::setw(9) << wer.str() << std::setw(13)
                      << megabytes(p.whole.peakKilobytes) << std::setw(12)
                      << ours->whole.seconds / p.whole.seconds
                      << static_cast<double>(ours->whole.peakKilobytes) /
                             static_cast<double>(p.whole.peakKilobytes)
                      << "\n";
        }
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

// The person-segmentation stages one at a time on one thread, each timed on its own:
// decode (FFmpeg's threads included), prepare (upright area averaging into the network
// input), inference, resample (probabilities to the record mask) and write (to
// /dev/null). Then the XNNPACK options measured on the same inputs, each against the
// default: time per inference and how far its output moves.
// Usage: person_segmentation_stage_bench <video> [balanced|accurate] [frames]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/orientation.h"
#include "engines/segmentation/image/frame_input.h"
#include "engines/segmentation/image/mask_samples.h"
#include "engines/segmentation/model/model_graph.h"
#include "engines/segmentation/model/model_location.h"
#include "engines/segmentation/runners/xnnpack_runner.h"
#include "person-segmentation/geometry.h"
#include "platform/segmentation/person_segmenter.h"
#include "platform/video/video_asset.h"

namespace seg = engines::segmentation;
namespace service = platform::segmentation;
namespace video = platform::video;

namespace {

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double processSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sums the time a stage takes, on the calling thread's CPU clock.
struct StageClock {
    double total = 0;
    double started = 0;
    void start() { started = threadSeconds(); }
    void stop() { total += threadSeconds() - started; }
};

// The tool's own conversion of probabilities to mask samples.
std::vector<std::uint8_t> maskOf(std::span<const float> probabilities) {
    std::vector<std::uint8_t> mask(probabilities.size());
    seg::maskSamplesOf(probabilities, mask);
    return mask;
}

struct Option {
    const char* label;
    seg::RunnerOptions options;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <video> [balanced|accurate] [frames]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const bool accurate = argc > 2 && std::string(argv[2]) == "accurate";
    const int maxFrames = argc > 3 ? std::atoi(argv[3]) : 1 << 30;
    const service::Quality quality =
        accurate ? service::Quality::accurate : service::Quality::balanced;

    const std::string model = seg::modelsDirectory() + "/" + service::modelFileName(quality);
    const auto bytes = seg::readModelFile(model);
    const auto loaded =
        bytes ? seg::loadGraph(*bytes) : platform::Result<seg::Graph>(bytes.failure());
    if (!loaded) {
        std::fprintf(stderr, "%s: %s\n", model.c_str(), loaded.failure().description.c_str());
        return 1;
    }
    const seg::Graph& graph = *loaded;
    const int inH = graph.tensors[graph.input].shape[1];
    const int inW = graph.tensors[graph.input].shape[2];
    auto created = seg::XnnpackRunner::create(graph, seg::RunnerOptions{});
    if (!created) {
        std::fprintf(stderr, "%s\n", created.failure().description.c_str());
        return 1;
    }
    const auto runner = std::move(*created);

    // Decoding alone: the reader's whole cost, its own threads included.
    auto asset = video::openVideoAsset(path);
    auto track = asset->firstVideoTrack();
    if (!track) {
        std::fprintf(stderr, "%s: no video track\n", path.c_str());
        return 1;
    }
    auto size = person_segmentation::maskSizeOf(track->naturalWidth, track->naturalHeight,
                                                common::Orientation::up, accurate ? 768 : 512);
    if (!size)
        return 1;
    const int maskW = static_cast<int>(size->width), maskH = static_cast<int>(size->height);
    int frames = 0;
    {
        auto reader = asset->startReading(service::kSegmenterFrameFormat).value();
        const double wall = wallSeconds(), cpu = processSeconds();
        while (frames < maxFrames && reader->next())
            ++frames;
        const double w = wallSeconds() - wall, c = processSeconds() - cpu;
        std::printf("%-10s %6.2f ms a frame of CPU (%5.2f ms wall), FFmpeg's threads included\n",
                    "decode", 1e3 * c / frames, 1e3 * w / frames);
    }

    // The other stages one after another on this thread, on every frame.
    StageClock prepare, inference, resample, write;
    seg::FrameInput input(inW, inH);
    service::MaskScaler scaler;
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(maskW) * maskH);
    std::vector<std::vector<float>> kept;  // the first inputs, for the options below
    std::FILE* sink = std::fopen("/dev/null", "wb");
    auto reader = asset->startReading(service::kSegmenterFrameFormat).value();
    int segmented = 0;
    while (segmented < frames) {
        auto frame = reader->next();
        if (!frame)
            break;
        prepare.start();
        input.prepare(*frame, common::Orientation::up, runner->input());
        prepare.stop();
        if (kept.size() < 100)
            kept.emplace_back(runner->input().begin(), runner->input().end());
        inference.start();
        runner->run();
        inference.stop();
        resample.start();
        auto mask = maskOf(runner->output());
        scaler.scale({mask.data(), inW, inH, inW}, scaled.data(), maskW, maskH);
        resample.stop();
        write.start();
        const double ms = frame->presentationSeconds * 1000;
        std::fwrite(&ms, sizeof ms, 1, sink);
        std::fwrite(scaled.data(), 1, scaled.size(), sink);
        std::fflush(sink);
        write.stop();
        ++segmented;
    }
    std::fclose(sink);
    for (auto [label, clock] : {std::pair{"prepare", &prepare}, std::pair{"inference", &inference},
                                std::pair{"resample", &resample}, std::pair{"write", &write}}) {
        std::printf("%-10s %6.2f ms a frame of CPU\n", label, 1e3 * clock->total / segmented);
    }
    std::printf("(%d frames, %s network %d x %d, masks %d x %d)\n", segmented,
                accurate ? "accurate" : "balanced", inW, inH, maskW, maskH);

    // XNNPACK's options on the kept inputs, against the default runtime's output.
    std::vector<std::vector<float>> expected;
    for (const auto& in : kept) {
        std::copy(in.begin(), in.end(), runner->input().begin());
        runner->run();
        expected.emplace_back(runner->output().begin(), runner->output().end());
    }
    const Option options[] = {
        {"1 thread (kept)", {}},
        {"2 threads", {.threads = 2}},
        {"2 threads, yielding", {.threads = 2, .yieldWorkers = true}},
        {"fp16 where supported", {.fp16 = true}},
        {"fp16 forced", {.forceFp16 = true}},
        {"sparse where possible", {.sparse = true}},
    };
    std::printf("XNNPACK options, %zu inputs each:\n", kept.size());
    for (const Option& option : options) {
        auto created = seg::XnnpackRunner::create(graph, option.options);
        if (!created) {
            std::printf("  %-24s not available here (%s)\n", option.label,
                        created.failure().description.c_str());
            continue;
        }
        const auto candidate = std::move(*created);
        double worst = 0;
        std::size_t changedSamples = 0, samples = 0;
        const double wall = wallSeconds(), cpu = processSeconds();
        for (std::size_t i = 0; i < kept.size(); ++i) {
            std::copy(kept[i].begin(), kept[i].end(), candidate->input().begin());
            candidate->run();
            auto out = candidate->output();
            auto a = maskOf(out), b = maskOf(expected[i]);
            for (std::size_t k = 0; k < out.size(); ++k) {
                worst = std::max(worst, static_cast<double>(std::abs(out[k] - expected[i][k])));
                changedSamples += a[k] != b[k];
            }
            samples += out.size();
        }
        const double w = wallSeconds() - wall, c = processSeconds() - cpu;
        std::printf(
            "  %-24s %5.2f ms wall %5.2f ms CPU an inference; largest change %.1e, "
            "%.3f %% of mask samples changed\n",
            option.label, 1e3 * w / kept.size(), 1e3 * c / kept.size(), worst,
            100.0 * changedSamples / std::max<std::size_t>(samples, 1));
    }
    return 0;
}

// The network alone, per inference, on inputs prepared once from a video, so that the
// same inputs can be timed by another runtime (litert_bench.py):
//   person_segmentation_network_bench prepare <video> balanced|accurate <frames> <inputs.f32>
//     decodes the first <frames> frames, prepares each as the tool does (upright, shrunk
//     to the network's size, RGB in [0, 1]) and writes the inputs one after another as
//     float32 values in the machine's order;
//   person_segmentation_network_bench time balanced|accurate kernels|xnnpack <inputs.f32>
//       [<outputs.f32>]
//     runs the network once over all inputs to warm up, then again timed on the calling
//     thread's CPU clock and the wall clock, and prints
//     "<runner> <ms CPU> <ms wall> <largest difference>" per inference: the difference
//     is the largest of |ours - theirs| over the outputs in <outputs.f32> (the other
//     runtime's outputs for the same inputs), or 0 without that file.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/orientation.h"
#include "engines/segmentation/image/frame_input.h"
#include "engines/segmentation/model/model_graph.h"
#include "engines/segmentation/model/model_location.h"
#include "engines/segmentation/runners/kernel_runner.h"
#include "engines/segmentation/runners/xnnpack_runner.h"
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

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s prepare <video> balanced|accurate <frames> <inputs.f32>\n"
                 "       %s time balanced|accurate kernels|xnnpack <inputs.f32> [<outputs.f32>]\n",
                 self, self);
    return 2;
}

struct File {
    std::FILE* f;
    ~File() {
        if (f)
            std::fclose(f);
    }
};

std::vector<float> readFloats(const std::string& path) {
    File file{std::fopen(path.c_str(), "rb")};
    std::vector<float> values;
    if (!file.f)
        return values;
    float buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, sizeof(float), 4096, file.f)) > 0)
        values.insert(values.end(), buffer, buffer + n);
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5)
        return usage(argv[0]);
    const std::string command = argv[1];
    const bool prepareCommand = command == "prepare";
    if (!prepareCommand && command != "time")
        return usage(argv[0]);
    const bool accurate = std::string(argv[prepareCommand ? 3 : 2]) == "accurate";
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
    const std::size_t inputSize = graph.tensors[graph.input].elementCount();
    const std::size_t outputSize = graph.tensors[graph.output].elementCount();

    if (prepareCommand) {
        if (argc < 6)
            return usage(argv[0]);
        const int frames = std::atoi(argv[4]);
        auto asset = video::openVideoAsset(argv[2]);
        auto track = asset->firstVideoTrack();
        if (!track) {
            std::fprintf(stderr, "%s: no video track\n", argv[2]);
            return 1;
        }
        auto reader = asset->startReading(service::kSegmenterFrameFormat);
        if (!reader) {
            std::fprintf(stderr, "%s: cannot read\n", argv[2]);
            return 1;
        }
        seg::FrameInput input(graph.tensors[graph.input].shape[2],
                              graph.tensors[graph.input].shape[1]);
        std::vector<float> values(inputSize);
        File out{std::fopen(argv[5], "wb")};
        if (!out.f) {
            std::fprintf(stderr, "%s: cannot write\n", argv[5]);
            return 1;
        }
        int written = 0;
        while (written < frames) {
            auto frame = (*reader)->next();
            if (!frame)
                break;
            if (!input.prepare(*frame, common::Orientation::up, values))
                continue;
            std::fwrite(values.data(), sizeof(float), values.size(), out.f);
            ++written;
        }
        std::fprintf(stderr, "%d inputs of %zu values\n", written, inputSize);
        return written > 0 ? 0 : 1;
    }

    const std::string which = argv[3];
    std::unique_ptr<seg::NetworkRunner> runner;
    if (which == "kernels") {
        auto created = seg::KernelRunner::create(graph);
        if (!created) {
            std::printf("kernels not available here (%s)\n", created.failure().description.c_str());
            return 0;
        }
        runner = std::move(*created);
    } else if (which == "xnnpack") {
        auto created = seg::XnnpackRunner::create(graph, seg::RunnerOptions{});
        if (!created) {
            std::fprintf(stderr, "%s\n", created.failure().description.c_str());
            return 1;
        }
        runner = std::move(*created);
    } else {
        return usage(argv[0]);
    }
    const std::vector<float> inputs = readFloats(argv[4]);
    const std::size_t count = inputs.size() / inputSize;
    if (count == 0) {
        std::fprintf(stderr, "%s: no inputs\n", argv[4]);
        return 1;
    }
    const std::vector<float> theirs = argc > 5 ? readFloats(argv[5]) : std::vector<float>{};
    auto runAll = [&](double* worst) {
        for (std::size_t i = 0; i < count; ++i) {
            std::copy_n(inputs.begin() + static_cast<std::ptrdiff_t>(i * inputSize), inputSize,
                        runner->input().begin());
            if (!runner->run()) {
                std::fprintf(stderr, "inference failed\n");
                std::exit(1);
            }
            if (worst && theirs.size() >= (i + 1) * outputSize) {
                const auto out = runner->output();
                for (std::size_t k = 0; k < outputSize; ++k)
                    *worst = std::max(
                        *worst, static_cast<double>(std::abs(out[k] - theirs[i * outputSize + k])));
            }
        }
    };
    double worst = 0;
    runAll(&worst);
    const double cpu = threadSeconds(), wall = wallSeconds();
    runAll(nullptr);
    const double c = threadSeconds() - cpu, w = wallSeconds() - wall;
    std::printf("%s %.4f %.4f %.2e\n", which.c_str(), 1e3 * c / count, 1e3 * w / count, worst);
    return 0;
}

// The person segmenter on the two bundled networks: 256 x 256 for accurate, 256 x 144
// (width x height) for balanced. The output probability map becomes the 8-bit mask.
#include <algorithm>
#include <cmath>

#include "engines/segmentation/image/frame_input.h"
#include "engines/segmentation/image/mask_samples.h"
#include "engines/segmentation/model/model_graph.h"
#include "engines/segmentation/model/model_location.h"
#include "engines/segmentation/runners/xnnpack_runner.h"
#include "platform/segmentation/person_segmenter.h"

namespace platform::segmentation {

using namespace engines::segmentation;
namespace {

class NetworkSegmenter : public PersonSegmenter {
  public:
    NetworkSegmenter(std::unique_ptr<XnnpackRunner> runner, int width, int height)
        : runner_(std::move(runner)),
          input_(width, height),
          width_(width),
          height_(height),
          mask_(static_cast<std::size_t>(width) * height) {}

    std::size_t inputSize() const override { return runner_->input().size(); }

    bool prepare(const video::Frame& frame, common::Orientation orientation,
                 std::span<float> input) override {
        return input.size() == inputSize() && input_.prepare(frame, orientation, input);
    }

    std::optional<MaskView> segment(std::span<const float> input) override {
        if (input.size() != inputSize())
            return std::nullopt;
        std::copy(input.begin(), input.end(), runner_->input().begin());
        if (!runner_->run())
            return std::nullopt;
        // A probability that is no number refuses the whole mask.
        if (!maskSamplesOf(runner_->output().first(mask_.size()), mask_))
            return std::nullopt;
        return MaskView{mask_.data(), width_, height_, width_};
    }

  private:
    std::unique_ptr<XnnpackRunner> runner_;
    FrameInput input_;
    int width_;
    int height_;
    std::vector<std::uint8_t> mask_;
};

}  // namespace

const char* modelFileName(Quality quality) {
    return quality == Quality::accurate ? "selfie_segmentation.tflite"
                                        : "selfie_segmentation_landscape.tflite";
}

Result<std::unique_ptr<PersonSegmenter>> makePersonSegmenter(Quality quality) {
    std::string dir = modelsDirectory();
    if (dir.empty()) {
        return Failure{"cannot find the models folder"};
    }
    std::string path = dir + "/" + modelFileName(quality);
    Result<std::vector<std::uint8_t>> bytes = readModelFile(path);
    if (!bytes)
        return bytes.failure();
    Result<Graph> loaded = loadGraph(*bytes);
    if (!loaded) {
        return Failure{path + ": " + loaded.failure().description};
    }
    Graph& graph = *loaded;
    const auto& in = graph.tensors[graph.input].shape;
    const auto& out = graph.tensors[graph.output].shape;
    if (in.size() != 4 || in[0] != 1 || in[3] != 3 || out.size() != 4 || out[0] != 1 ||
        out[1] != in[1] || out[2] != in[2] || out[3] != 1) {
        return Failure{path + ": not a person-segmentation network"};
    }
    int height = in[1], width = in[2];
    // The network runs on the calling thread, without a worker pool: the tool's stages
    // already keep the cores busy, and a pool's workers wait for each other after
    // every operator, which makes a run many times slower when another process holds
    // one of their cores.
    auto runner = XnnpackRunner::create(std::move(graph), RunnerOptions{});
    if (!runner) {
        return Failure{path + ": " + runner.failure().description};
    }
    return std::make_unique<NetworkSegmenter>(std::move(*runner), width, height);
}

}  // namespace platform::segmentation

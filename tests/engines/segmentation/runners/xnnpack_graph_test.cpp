// The XNNPACK graph against the plain reference implementation on both bundled
// networks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "engines/segmentation/model/model_graph.h"
#include "engines/segmentation/model/model_location.h"
#include "engines/segmentation/runners/reference_runner.h"
#include "engines/segmentation/runners/xnnpack_runner.h"
#include "tests/support/sample_media.h"

namespace seg = engines::segmentation;

namespace {

std::vector<std::uint8_t> modelBytes(const std::string& name) {
    auto bytes = seg::readModelFile(std::string(SEGMENTATION_MODELS_DIR) + "/" + name);
    EXPECT_TRUE(bytes) << bytes.failure();
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// A smooth picture with some noise: closer to a photo than plain noise.
std::vector<float> sampleInput(std::size_t height, std::size_t width, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    std::vector<float> v(height * width * 3);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x)
            for (std::size_t c = 0; c < 3; ++c) {
                float base = 0.5f + 0.4f * std::sin(0.05f * x * (c + 1)) * std::cos(0.03f * y);
                v[(y * width + x) * 3 + c] = std::clamp(base + noise(rng), 0.0f, 1.0f);
            }
    return v;
}

// The photo `fixture` resized to width x height as RGB floats in [0, 1], through the
// ffmpeg command line into a temporary file.
std::vector<float> photoInput(const std::string& fixture, int width, int height) {
    // Named by process and size: the tests of both models may run at the same time.
    std::string out = ::testing::TempDir() + "/network_input_" + std::to_string(getpid()) + "_" +
                      std::to_string(width) + "x" + std::to_string(height) + ".rgb";
    std::string command = "ffmpeg -nostdin -v error -y -i '" + test_support::fixturePath(fixture) +
                          "' -vf scale=" + std::to_string(width) + ":" + std::to_string(height) +
                          " -pix_fmt rgb24 -f rawvideo '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const auto bytes = seg::readModelFile(out);
    EXPECT_TRUE(bytes) << bytes.failure();
    std::remove(out.c_str());
    const std::vector<std::uint8_t> none;
    const std::vector<std::uint8_t>& pixels = bytes ? *bytes : none;
    std::vector<float> v(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i)
        v[i] = pixels[i] / 255.0f;
    return v;
}

class NetworkTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NetworkTest, XnnpackGraphMatchesReference) {
    auto bytes = modelBytes(GetParam());
    const auto loaded = seg::loadGraph(bytes);
    ASSERT_TRUE(loaded) << loaded.failure();
    const seg::Graph& graph = *loaded;
    const auto& shape = graph.tensors[graph.input].shape;
    ASSERT_EQ(shape.size(), 4u);
    seg::ReferenceRunner reference(graph);
    auto created = seg::XnnpackRunner::create(graph, seg::RunnerOptions{2});
    ASSERT_TRUE(created) << created.failure();
    const auto runner = std::move(*created);
    auto compare = [&](const std::vector<float>& input) {
        auto expected = reference.run(input);
        std::copy(input.begin(), input.end(), runner->input().begin());
        EXPECT_TRUE(runner->run());
        auto actual = runner->output();
        EXPECT_EQ(actual.size(), expected.size());
        double worst = 0;
        for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
            worst = std::max(worst, std::abs(double{actual[i]} - expected[i]));
        }
        EXPECT_LE(worst, 1e-4);
        return expected;
    };
    compare(sampleInput(shape[1], shape[2], 7));

    // On a photo of two people the map spans from background to person.
    auto photo = photoInput("faces/two-people.jpg", shape[2], shape[1]);
    ASSERT_EQ(photo.size(), runner->input().size());
    auto expected = compare(photo);

    auto [lo, hi] = std::minmax_element(expected.begin(), expected.end());
    EXPECT_GE(*lo, 0.0f);
    EXPECT_LE(*hi, 1.0f);
    EXPECT_LT(*lo, 0.1f);
    EXPECT_GT(*hi, 0.9f);
}

INSTANTIATE_TEST_SUITE_P(BothModels, NetworkTest,
                         ::testing::Values("selfie_segmentation.tflite",
                                           "selfie_segmentation_landscape.tflite"));

}  // namespace

// The XNNPACK graph against the plain reference implementation on both bundled
// networks, and the model reader's refusal of damaged files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/segmentation/model_files.h"
#include "platform/segmentation/model_graph.h"
#include "platform/segmentation/reference_runner.h"
#include "platform/segmentation/xnnpack_runner.h"
#include "tests/support/sample_media.h"

namespace seg = platform::segmentation;

namespace {

std::vector<std::uint8_t> modelBytes(const std::string& name) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(seg::readModelFile(std::string(SEGMENTATION_MODELS_DIR) + "/" + name, bytes, error))
        << error;
    return bytes;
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
    std::string command = "ffmpeg -nostdin -v error -y -i '" + testsupport::fixturePath(fixture) +
                          "' -vf scale=" + std::to_string(width) + ":" + std::to_string(height) +
                          " -pix_fmt rgb24 -f rawvideo '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(seg::readModelFile(out, bytes, error)) << error;
    std::remove(out.c_str());
    std::vector<float> v(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        v[i] = bytes[i] / 255.0f;
    return v;
}

class NetworkTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NetworkTest, XnnpackGraphMatchesReference) {
    auto bytes = modelBytes(GetParam());
    seg::Graph graph;
    std::string error;
    ASSERT_TRUE(seg::loadGraph(bytes, graph, error)) << error;
    const auto& shape = graph.tensors[graph.input].shape;
    ASSERT_EQ(shape.size(), 4u);
    seg::ReferenceRunner reference(graph);
    auto runner = seg::XnnpackRunner::create(graph, 2, error);
    ASSERT_TRUE(runner) << error;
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

TEST(ModelReader, RefusesDamagedFiles) {
    auto bytes = modelBytes("selfie_segmentation_landscape.tflite");
    ASSERT_GT(bytes.size(), 1000u);
    seg::Graph graph;
    std::string error;
    // Cut at several points: every cut must be refused, none may read past the end.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{16}, bytes.size() / 3,
                            bytes.size() / 2, bytes.size() - 1}) {
        std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        EXPECT_FALSE(seg::loadGraph(part, graph, error)) << "cut at " << cut;
        EXPECT_FALSE(error.empty());
    }
    // A root offset pointing outside the file.
    auto bad = bytes;
    bad[0] = bad[1] = bad[2] = bad[3] = 0xff;
    EXPECT_FALSE(seg::loadGraph(bad, graph, error));
    // Text that is not a model at all.
    std::string text = "this is not a model file, just some text of moderate length";
    EXPECT_FALSE(seg::loadGraph({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                graph, error));
}

TEST(ModelReader, RefusesAnUnknownOperatorByName) {
    auto bytes = modelBytes("selfie_segmentation_landscape.tflite");
    const std::string name = "Convolution2DTransposeBias";
    auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(at, bytes.end());
    *(at + static_cast<long>(name.size()) - 1) = 'z';
    seg::Graph graph;
    std::string error;
    EXPECT_FALSE(seg::loadGraph(bytes, graph, error));
    EXPECT_EQ(error, "unsupported custom operator Convolution2DTransposeBiaz");
}

TEST(ModelReader, FlippedBytesNeverCrash) {
    auto bytes = modelBytes("selfie_segmentation_landscape.tflite");
    std::mt19937 rng(3);
    seg::Graph graph;
    std::string error;
    for (int round = 0; round < 200; ++round) {
        auto copy = bytes;
        // Damage the structure near the start, where the tables and vtables live.
        for (int k = 0; k < 4; ++k) {
            std::size_t at = rng() % std::min<std::size_t>(copy.size(), 4096);
            copy[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        }
        seg::loadGraph(copy, graph, error);  // may succeed or fail, must not crash
    }
}

}  // namespace

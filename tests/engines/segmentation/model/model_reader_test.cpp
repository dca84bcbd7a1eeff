// The model reader on damaged files: refused with a reason, and never allocating more
// than the file justifies. The damaged variants run in a child process whose address
// space is limited, so that an allocation the file does not justify fails there
// instead of taking the machine's memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "engines/segmentation/model/model_graph.h"
#include "engines/segmentation/runners/network_runner.h"
#include "tests/engines/segmentation/model_layout.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves far more address space than any limit allows; a single
// allocation of more than the limit is its error instead.
constexpr bool kAddressSanitizer = true;
extern "C" const char* __asan_default_options() {
    return "max_allocation_size_mb=1024";
}
#elif defined(__SANITIZE_THREAD__) || defined(TOOLS_THREAD_SANITIZER)
// ThreadSanitizer too.
constexpr bool kAddressSanitizer = true;
extern "C" const char* __tsan_default_options() {
    return "max_allocation_size_mb=1024";
}
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace seg = engines::segmentation;

namespace {

constexpr std::size_t kMemoryLimit = std::size_t{1} << 30;  // the bound for any model file

std::vector<std::uint8_t> modelBytes(const std::string& name) {
    return platform_segmentation_test::readBytes(std::string(SEGMENTATION_MODELS_DIR) + "/" + name);
}

struct ChildResult {
    int status = -1;  // exit status; -1 when ended by a signal
    long peakKilobytes = 0;
};

// Runs `work` in a child process limited to kMemoryLimit of address space; its return
// value is the child's exit status.
ChildResult inLimitedChild(const std::function<int()>& work) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!kAddressSanitizer) {
            rlimit limit{kMemoryLimit, kMemoryLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        int code = 99;
        try {
            code = work();
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "out of memory\n");
            code = 98;
        }
        std::fflush(nullptr);
        _exit(code);
    }
    ChildResult result;
    int status = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.peakKilobytes = usage.ru_maxrss;
    }
    return result;
}

// Loads `bytes`; when the reader accepts them, builds and runs the network as the
// tool would. 0 when that ended as it may (refused with a reason, or run), else 1.
int loadAndRun(const std::vector<std::uint8_t>& bytes, const std::string& label) {
    auto graph = seg::loadGraph(bytes);
    if (!graph) {
        if (graph.failure().description.empty()) {
            std::fprintf(stderr, "%s: refused without a reason\n", label.c_str());
            return 1;
        }
        return 0;
    }
    auto runner = seg::makeNetworkRunner(std::move(*graph));
    if (runner)
        (*runner)->run();
    return 0;
}

class ModelReader : public ::testing::TestWithParam<const char*> {};

TEST_P(ModelReader, LengthFieldsSetToHugeValuesAreRefusedInBoundedMemory) {
    const auto bytes = modelBytes(GetParam());
    const platform_segmentation_test::ModelLayout layout(bytes);
    ASSERT_GT(layout.lengths().size(), 500u);
    // Every length field of the file; under the sanitizers, which are slower, one in four.
    const std::size_t step = kAddressSanitizer ? 4 : 1;
    auto result = inLimitedChild([&] {
        int bad = 0;
        for (std::size_t i = 0; i < layout.lengths().size(); i += step) {
            const platform_segmentation_test::LengthField& field = layout.lengths()[i];
            for (std::uint32_t value : {0xffffffffu, 0x7fffffffu, 0x01000000u}) {
                auto damaged = platform_segmentation_test::withField(bytes, field.pos, value);
                if (seg::loadGraph(damaged) && field.what != "unused buffer data") {
                    std::fprintf(stderr, "%s at %zu = %x accepted\n", field.what.c_str(), field.pos,
                                 value);
                    ++bad;
                }
            }
        }
        return bad == 0 ? 0 : 1;
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_LT(result.peakKilobytes, static_cast<long>(kMemoryLimit / 1024));
}

TEST_P(ModelReader, FlippedBytesEndInBoundedMemory) {
    const auto bytes = modelBytes(GetParam());
    const platform_segmentation_test::ModelLayout layout(bytes);
    // Single bits flipped in the structure (outside the weights, where any value is a
    // valid weight), and a few bytes at once.
    std::vector<std::size_t> structure;
    for (std::size_t pos = 0; pos < bytes.size(); ++pos) {
        if (!layout.inPayload(pos))
            structure.push_back(pos);
    }
    ASSERT_GT(structure.size(), 1000u);
    const int rounds = kAddressSanitizer ? 100 : 400;
    auto result = inLimitedChild([&] {
        std::mt19937 rng(3);
        int bad = 0;
        for (int round = 0; round < rounds; ++round) {
            auto damaged = bytes;
            const int flips = round % 4 == 0 ? 4 : 1;
            std::size_t first = 0;
            for (int k = 0; k < flips; ++k) {
                std::size_t at = structure[rng() % structure.size()];
                damaged[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                first = k == 0 ? at : first;
            }
            bad += loadAndRun(damaged, "round " + std::to_string(round) + ", first flip at " +
                                           std::to_string(first));
        }
        return bad == 0 ? 0 : 1;
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_LT(result.peakKilobytes, static_cast<long>(kMemoryLimit / 1024));
}

INSTANTIATE_TEST_SUITE_P(BothModels, ModelReader,
                         ::testing::Values("selfie_segmentation.tflite",
                                           "selfie_segmentation_landscape.tflite"));

TEST(ModelReaderRefusals, DamagedFiles) {
    auto bytes = modelBytes("selfie_segmentation_landscape.tflite");
    ASSERT_GT(bytes.size(), 1000u);
    // Cut at several points: every cut must be refused, none may read past the end.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{16}, bytes.size() / 3,
                            bytes.size() / 2, bytes.size() - 1}) {
        std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        const auto graph = seg::loadGraph(part);
        ASSERT_FALSE(graph) << "cut at " << cut;
        EXPECT_FALSE(graph.failure().description.empty());
    }
    // A root offset pointing outside the file.
    auto bad = bytes;
    bad[0] = bad[1] = bad[2] = bad[3] = 0xff;
    EXPECT_FALSE(seg::loadGraph(bad));
    // Text that is not a model at all.
    std::string text = "this is not a model file, just some text of moderate length";
    EXPECT_FALSE(seg::loadGraph({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

TEST(ModelReaderRefusals, AnUnknownOperatorByName) {
    auto bytes = modelBytes("selfie_segmentation_landscape.tflite");
    const std::string name = "Convolution2DTransposeBias";
    auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(at, bytes.end());
    *(at + static_cast<long>(name.size()) - 1) = 'z';
    const auto graph = seg::loadGraph(bytes);
    ASSERT_FALSE(graph);
    EXPECT_EQ(graph.failure().description,
              "unsupported custom operator Convolution2DTransposeBiaz");
}

TEST(ModelReaderRefusals, LengthsSaySo) {
    // The reason names what is wrong: a count beyond the file. (In a limited child too:
    // a reader that trusted the counts would take gigabytes here.)
    auto bytes = modelBytes("selfie_segmentation_landscape.tflite");
    const platform_segmentation_test::ModelLayout layout(bytes);
    auto result = inLimitedChild([&] {
        int bad = 0;
        for (const char* what : {"tensors", "operators", "buffers", "tensor shape", "buffer data",
                                 "operator inputs", "custom options"}) {
            const std::size_t pos = layout.first(what);
            const auto graph = pos == 0
                                   ? platform::Result<seg::Graph>(platform::Failure{"(not found)"})
                                   : seg::loadGraph(platform_segmentation_test::withField(
                                         bytes, pos, 0xffffffffu));
            const std::string error = graph ? "accepted" : graph.failure().description;
            if (error != "vector longer than the file") {
                std::fprintf(stderr, "%s: %s\n", what, error.c_str());
                ++bad;
            }
        }
        return bad == 0 ? 0 : 1;
    });
    EXPECT_EQ(result.status, 0);
}

}  // namespace

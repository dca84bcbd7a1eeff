// End-to-end runs of a copy of the tool whose model file is damaged (a length field set
// to -1, or bytes flipped), with its address space limited to 1 GB: the tool answers
// "SEGMENTATION model unavailable: ..." with status 4 (or, when the damage leaves a
// usable model, runs), and never runs out of memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "tests/engines/segmentation/model_layout.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(TOOLS_SANITIZED_TOOLS)
// AddressSanitizer (in the tool) reserves far more address space than the limit: no limit there.
constexpr bool kLimitMemory = false;
#else
constexpr bool kLimitMemory = true;
#endif

constexpr const char* kModel = "selfie_segmentation_landscape.tflite";

class DamagedModelEndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ =
            std::make_unique<fs::path>(fs::temp_directory_path() /
                                       ("person-segmentation-damaged-" + std::to_string(getpid())));
        fs::create_directories(*root_ / "bin");
        fs::create_directories(modelsDir());
        fs::copy_file(test_support::toolPath("tessaloop-person-segmentation"), tool(),
                      fs::copy_options::overwrite_existing);
        fs::permissions(tool(), fs::perms::owner_all);
        std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i "
            "testsrc2=size=64x48:rate=10:duration=0.3 -c:v libx264 "
            "-pix_fmt yuv420p '" +
            video() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*root_, ec);
        root_.reset();
    }

    static fs::path modelsDir() { return *root_ / "share" / "tessaloop" / "models"; }
    static std::string tool() {
        return (*root_ / "bin" / "tessaloop-person-segmentation").string();
    }
    static std::string video() { return (*root_ / "clip.mp4").string(); }

    static std::vector<std::uint8_t> goodModel() {
        return platform_segmentation_test::readBytes(
            test_support::toolPath("../share/tessaloop/models/") + kModel);
    }

    // Runs the copy with `model` as its balanced model, limited to 1 GB.
    static test_support::RunResult runWith(const std::vector<std::uint8_t>& model) {
        std::ofstream(modelsDir() / kModel, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(model.data()),
                   static_cast<std::streamsize>(model.size()));
        if (!kLimitMemory)
            return test_support::run({tool(), video()});
        return test_support::run(
            {"/bin/sh", "-c", "ulimit -v 1048576 && exec \"$0\" \"$@\"", tool(), video()});
    }

    static void expectModelUnavailable(const test_support::RunResult& r, const std::string& what) {
        EXPECT_EQ(r.status, 4) << what << ": " << r.err;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_TRUE(r.err.starts_with("SEGMENTATION model unavailable: ")) << what << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what;
        EXPECT_EQ(r.err.find("alloc"), std::string::npos) << what << ": " << r.err;
    }

    static inline std::unique_ptr<fs::path> root_;
};

TEST_F(DamagedModelEndToEnd, TheUndamagedModelRuns) {
    auto r = runWith(goodModel());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with("PROGRESS 1\n")) << r.err;
}

TEST_F(DamagedModelEndToEnd, ALengthSetToMinusOne) {
    const auto bytes = goodModel();
    const platform_segmentation_test::ModelLayout layout(bytes);
    for (const char* what :
         {"tensors", "operators", "buffers", "tensor shape", "buffer data", "operator inputs"}) {
        const std::size_t pos = layout.first(what);
        ASSERT_NE(pos, 0u) << what;
        expectModelUnavailable(
            runWith(platform_segmentation_test::withField(bytes, pos, 0xffffffffu)), what);
    }
}

TEST_F(DamagedModelEndToEnd, FlippedBytes) {
    const auto bytes = goodModel();
    const platform_segmentation_test::ModelLayout layout(bytes);
    std::mt19937 rng(11);
    int refused = 0;
    for (int round = 0; round < 12; ++round) {
        auto damaged = bytes;
        std::size_t at = 0;
        do {
            at = rng() % bytes.size();
        } while (layout.inPayload(at));
        damaged[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        auto r = runWith(damaged);
        const std::string what = "flipped byte at " + std::to_string(at);
        if (r.status == 0) {
            EXPECT_TRUE(r.err.ends_with("PROGRESS 1\n")) << what << ": " << r.err;
            continue;
        }
        expectModelUnavailable(r, what);
        ++refused;
    }
    EXPECT_GT(refused, 0);
}

}  // namespace

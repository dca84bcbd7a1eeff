// The landmark model reader on damaged copies of the tiny generated model (and on the
// installed model, whole), each read in a child process whose address space the test
// limits: a count the bytes cannot hold must be refused before anything is allocated for
// it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>

#include "engines/faces/model/face_models.h"
#include "tests/engines/faces/model_bytes.h"
#include "tests/engines/faces/model_files.h"

namespace {

namespace fs = std::filesystem;

// Room for the loading on top of what the child already holds (the test's copies of
// the model among it): reading the installed 99 MB model and packing it needs about
// 250 MB.
constexpr std::size_t kLoadingBytes = std::size_t{768} << 20;

enum Outcome { refused = 0, accepted = 3, badError = 4, limitNotSet = 5, threw = 6 };

// The child's address space in bytes, from /proc/self/status.
[[maybe_unused]] std::size_t addressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::stoul(line.substr(7)) * 1024;
        }
    }
    return 0;
}

// Loads the models from `path` in a child whose address space may grow by at most
// kLoadingBytes (not under AddressSanitizer, which reserves terabytes of shadow memory)
// and returns how it ended: its exit status, or 128 + the signal that ended it.
// With `reason`, only that refusal counts as refused: a reader that allocated first and
// failed for want of memory would give another.
int loadInLimitedChild(const std::string& path, const std::string& reason = "") {
    const pid_t pid = ::fork();
    if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)
        const rlim_t bytes = addressSpaceInUse() + kLoadingBytes;
        const rlimit limit{bytes, bytes};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            ::_exit(limitNotSet);
        }
#endif
        try {
            platform::faces::FaceModelFiles files;
            files.landmarkModel = path;
            files.cacheFolder.clear();
            const auto models = engines::faces::loadFaceModels(files);
            if (models) {
                ::_exit(accepted);
            }
            const std::string& error = models.failure().description;
            const bool oneLine = error.find('\n') == std::string::npos;
            const bool expected =
                reason.empty() ? error.rfind(path + ": ", 0) == 0 : error == path + ": " + reason;
            ::_exit(oneLine && expected ? refused : badError);
        } catch (...) {
            ::_exit(threw);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string writeModel(const std::string& name, const std::string& bytes) {
    const fs::path path = platform_faces_test::scratchFolder() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

struct DamagedModel {
    std::string name;
    std::function<std::string()> bytes;
    std::string reason;  // empty: any one-line reason
};

void PrintTo(const DamagedModel& c, std::ostream* os) {
    *os << c.name;
}

class DamagedModelTest : public testing::TestWithParam<DamagedModel> {};

TEST_P(DamagedModelTest, IsRefusedWithinTheMemoryLimit) {
    ASSERT_FALSE(platform_faces_test::modelBytes().empty());
    const std::string path = writeModel(GetParam().name + ".dat", GetParam().bytes());
    EXPECT_EQ(loadInLimitedChild(path, GetParam().reason), refused);
}

std::string withLarge(std::size_t platform_faces_test::ModelOffsets::*field) {
    return platform_faces_test::withInteger(platform_faces_test::modelBytes(),
                                            platform_faces_test::modelOffsets().*field,
                                            platform_faces_test::kLargeCount);
}

const DamagedModel kDamagedModels[] = {
    {"LargeCascadeCount",
     [] { return withLarge(&platform_faces_test::ModelOffsets::cascadeCount); },
     "the cascade count is damaged"},
    {"LargeTreeCount", [] { return withLarge(&platform_faces_test::ModelOffsets::treeCount); },
     "a tree count is damaged"},
    {"LargeSplitCount", [] { return withLarge(&platform_faces_test::ModelOffsets::splitCount); },
     "a split count is damaged"},
    {"LargeLeafCount", [] { return withLarge(&platform_faces_test::ModelOffsets::leafCount); },
     "a leaf count is damaged"},
    {"LargeLeafRows", [] { return withLarge(&platform_faces_test::ModelOffsets::leafRows); },
     "a leaf is not a 68-point shape"},
    {"HugeSplitIndex",
     [] {
         return platform_faces_test::withInteger(platform_faces_test::modelBytes(),
                                                 platform_faces_test::modelOffsets().firstSplit,
                                                 ~0ull);
     },
     "a split index is damaged"},
    {"CutInTheMeanShape", [] { return platform_faces_test::modelBytes().substr(0, 300); }, ""},
    {"CutHalfWay",
     [] {
         return platform_faces_test::modelBytes().substr(
             0, platform_faces_test::modelBytes().size() / 2);
     },
     ""},
    {"CutOneByteShort",
     [] {
         return platform_faces_test::modelBytes().substr(
             0, platform_faces_test::modelBytes().size() - 1);
     },
     ""},
    {"StrayBytesAfter", [] { return platform_faces_test::modelBytes() + "x"; },
     "the landmark model is followed by stray bytes"},
    {"Empty", [] { return std::string(); }, ""},
    {"Text", [] { return std::string("not a model\n"); }, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedModelTest, testing::ValuesIn(kDamagedModels),
                         [](const auto& info) { return info.param.name; });

// Single flipped bytes anywhere: refused, or read as some other model, but never a crash
// or an allocation beyond the limit.
TEST(LandmarkModelReader, FlippedBytesAreReadSafely) {
    const std::string& original = platform_faces_test::modelBytes();
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::size_t> early(0, 4000);
    std::uniform_int_distribution<std::size_t> anywhere(0, original.size() - 1);
    for (int variant = 0; variant < 4; ++variant) {
        std::string bytes = original;
        const std::size_t at = variant < 2 ? early(random) : anywhere(random);
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << (variant * 3 % 8)));
        const std::string path = writeModel("flipped.dat", bytes);
        const int outcome = loadInLimitedChild(path);
        EXPECT_TRUE(outcome == refused || outcome == accepted) << "byte " << at << ": " << outcome;
    }
}

TEST(LandmarkModelReader, TheInstalledModelIsReadWithinTheMemoryLimit) {
    EXPECT_EQ(loadInLimitedChild(platform::faces::defaultLandmarkModelPath()), accepted);
}

TEST(LandmarkModelReader, MissingFileIsReported) {
    platform::faces::FaceModelFiles files;
    files.landmarkModel = "/nonexistent/landmarks.dat";
    files.cacheFolder.clear();
    const auto models = engines::faces::loadFaceModels(files);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.failure().description,
              "/nonexistent/landmarks.dat: No such file or directory");
}

// A FIFO (or any other file that is not a regular one) is refused at once, without
// waiting in open() for a writer.
TEST(LandmarkModelReader, FifoIsRefusedWithoutWaiting) {
    const std::string fifo = (platform_faces_test::scratchFolder() / "model.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    platform::faces::FaceModelFiles files;
    files.landmarkModel = fifo;
    files.cacheFolder.clear();
    const auto fromFifo = engines::faces::loadFaceModels(files);
    ASSERT_FALSE(fromFifo);
    EXPECT_EQ(fromFifo.failure().description, fifo + ": not a regular file");
    const auto fromFolder = engines::faces::loadFaceModels(
        {platform_faces_test::scratchFolder().string(), std::string()});
    ASSERT_FALSE(fromFolder);
    EXPECT_EQ(fromFolder.failure().description,
              platform_faces_test::scratchFolder().string() + ": not a regular file");
}

}  // namespace

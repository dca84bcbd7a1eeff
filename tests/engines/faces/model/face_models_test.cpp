// The packed copy of the face models in the cache: written on the first start, mapped on
// the next, and rebuilt, never trusted, when it is stale or damaged.
#include "engines/faces/model/face_models.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>

#include "platform/faces/face_detector.h"
#include "tests/engines/faces/gray_picture.h"
#include "tests/engines/faces/model_bytes.h"
#include "tests/engines/faces/model_files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using engines::faces::loadFaceModels;
using platform::faces::FaceModelFiles;

// A copy of the installed model in a folder of its own, with a cache folder beside it.
FaceModelFiles freshFiles(const std::string& name) {
    const fs::path folder = platform_faces_test::scratchFolder() / name;
    fs::create_directories(folder);
    FaceModelFiles files;
    files.landmarkModel = (folder / "landmarks.dat").string();
    std::ofstream(files.landmarkModel, std::ios::binary) << platform_faces_test::modelBytes();
    files.cacheFolder = (folder / "cache").string();
    return files;
}

bool loadsFromPackedCopy(const FaceModelFiles& files) {
    const auto models = loadFaceModels(files);
    EXPECT_TRUE(models) << models.failure();
    return models && (*models)->fromPackedCopy();
}

std::vector<platform::faces::FaceObservation> portraitFaces(const FaceModelFiles& files) {
    static const platform_faces_test::GrayPicture portrait =
        platform_faces_test::decodeGray(test_support::fixturePath("faces/portrait.jpg")).value();
    const auto detector = platform::faces::openFaceDetector(files);
    EXPECT_TRUE(detector) << detector.failure();
    if (!detector) {
        return {};
    }
    auto faces = (*detector)->perform(platform::faces::Request::faceLandmarks, portrait.view(),
                                      common::Orientation::up);
    EXPECT_TRUE(faces) << faces.failure();
    return faces ? std::move(*faces) : std::vector<platform::faces::FaceObservation>{};
}

TEST(PackedModels, FirstStartWritesTheCopyAndTheNextMapsIt) {
    const FaceModelFiles files = freshFiles("first");
    EXPECT_FALSE(loadsFromPackedCopy(files));
    EXPECT_TRUE(fs::is_regular_file(engines::faces::packedCopyPath(files)));
    EXPECT_TRUE(loadsFromPackedCopy(files));

    // The mapped copy detects exactly as the models read from their sources.
    FaceModelFiles uncached = files;
    uncached.cacheFolder.clear();
    const auto fromSources = portraitFaces(uncached);
    const auto fromCopy = portraitFaces(files);
    ASSERT_EQ(fromSources.size(), 1u);
    ASSERT_EQ(fromCopy.size(), 1u);
    EXPECT_EQ(fromCopy[0].boundingBox.x, fromSources[0].boundingBox.x);
    EXPECT_EQ(fromCopy[0].boundingBox.width, fromSources[0].boundingBox.width);
    EXPECT_EQ(fromCopy[0].landmarks->confidence, fromSources[0].landmarks->confidence);
    EXPECT_EQ(fromCopy[0].landmarks->nose->normalizedPoints[3].x,
              fromSources[0].landmarks->nose->normalizedPoints[3].x);
}

// What happens to a copy, or its source, between two starts.
struct Change {
    std::string name;
    std::function<void(const FaceModelFiles&)> apply;
};

void PrintTo(const Change& c, std::ostream* os) {
    *os << c.name;
}

void rewriteByte(const std::string& path, std::streamoff offset) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset);
    const char byte = static_cast<char>(file.get());
    file.seekp(offset);
    file.put(static_cast<char>(byte ^ 0x10));
}

class StaleOrDamagedCopyTest : public testing::TestWithParam<Change> {};

TEST_P(StaleOrDamagedCopyTest, IsRebuiltFromTheSource) {
    const FaceModelFiles files = freshFiles(GetParam().name);
    ASSERT_FALSE(loadsFromPackedCopy(files));
    GetParam().apply(files);
    EXPECT_FALSE(loadsFromPackedCopy(files));
    EXPECT_TRUE(loadsFromPackedCopy(files));  // rewritten whole
    EXPECT_EQ(portraitFaces(files).size(), 1u);
}

const Change kChanges[] = {
    {"SourceTouched",
     [](const FaceModelFiles& f) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.landmarkModel.c_str(), times, 0), 0);
     }},
    {"ByteFlippedInTheLeaves",
     [](const FaceModelFiles& f) {
         const std::string copy = engines::faces::packedCopyPath(f);
         rewriteByte(copy, static_cast<std::streamoff>(fs::file_size(copy) / 2));
     }},
    // Byte 20 lies in the source size the header records.
    {"HeaderNamesAnotherSourceSize",
     [](const FaceModelFiles& f) { rewriteByte(engines::faces::packedCopyPath(f), 20); }},
    {"CutShort",
     [](const FaceModelFiles& f) {
         const std::string copy = engines::faces::packedCopyPath(f);
         fs::resize_file(copy, fs::file_size(copy) - 4096);
     }},
    {"Emptied",
     [](const FaceModelFiles& f) { fs::resize_file(engines::faces::packedCopyPath(f), 0); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, StaleOrDamagedCopyTest, testing::ValuesIn(kChanges),
                         [](const auto& info) { return info.param.name; });

TEST(PackedModels, CacheThatCannotBeWrittenOnlyCostsTime) {
    FaceModelFiles files = freshFiles("unwritable");
    // A file where the cache folder would be: no folder can be made there.
    std::ofstream(files.cacheFolder) << "in the way";
    EXPECT_FALSE(loadsFromPackedCopy(files));
    EXPECT_FALSE(loadsFromPackedCopy(files));
    files.cacheFolder.clear();
    EXPECT_FALSE(loadsFromPackedCopy(files));
}

TEST(PackedModels, CopyThatIsNotAFileIsLeftAlone) {
    const FaceModelFiles files = freshFiles("folder");
    fs::create_directories(engines::faces::packedCopyPath(files));
    EXPECT_FALSE(loadsFromPackedCopy(files));
    EXPECT_TRUE(fs::is_directory(engines::faces::packedCopyPath(files)));
}

TEST(PackedModels, EachSourceHasItsOwnCopy) {
    FaceModelFiles a;
    a.landmarkModel = "/models/a.dat";
    a.cacheFolder = "/cache";
    FaceModelFiles b = a;
    b.landmarkModel = "/models/b.dat";
    EXPECT_NE(engines::faces::packedCopyPath(a), engines::faces::packedCopyPath(b));
    EXPECT_EQ(engines::faces::packedCopyPath(a).rfind("/cache/face-models-", 0), 0u);
    a.cacheFolder.clear();
    EXPECT_EQ(engines::faces::packedCopyPath(a), "");
}

}  // namespace

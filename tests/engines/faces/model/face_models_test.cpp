// The packed copy of the face models in the cache: written on the first start, mapped on
// the next, and rebuilt, never trusted, when it is stale or damaged; one copy per model,
// found by the hash of the model's bytes, and pruned when no model needs it.
#include "engines/faces/model/face_models.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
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
    {"ByteFlippedInTheLeaves",
     [](const FaceModelFiles& f) {
         const std::string copy = engines::faces::packedCopyPath(f);
         rewriteByte(copy, static_cast<std::streamoff>(fs::file_size(copy) / 2));
     }},
    // Byte 20 lies in the source hash the header records.
    {"HeaderNamesAnotherSource",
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

// A source's modification time put back after writing to it: the change time, which
// cannot be put back, makes the model be read and hashed again.
void keepTimes(const std::string& path, const std::function<void()>& change) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    change();
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(PackedModels, SourceDamagedInPlaceWithItsSizeAndTimeKeptIsRefused) {
    const FaceModelFiles files = freshFiles("damaged-in-place");
    ASSERT_FALSE(loadsFromPackedCopy(files));
    const std::size_t size = fs::file_size(files.landmarkModel);
    // Byte 1 holds the format's version number.
    keepTimes(files.landmarkModel, [&] { rewriteByte(files.landmarkModel, 1); });
    ASSERT_EQ(fs::file_size(files.landmarkModel), size);
    const auto models = loadFaceModels(files);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.failure().description.rfind(files.landmarkModel + ": ", 0), 0u);
}

TEST(PackedModels, SourceTouchedButUnchangedKeepsItsCopy) {
    const FaceModelFiles files = freshFiles("touched");
    ASSERT_FALSE(loadsFromPackedCopy(files));
    const std::string copy = engines::faces::packedCopyPath(files);
    const timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, files.landmarkModel.c_str(), times, 0), 0);
    EXPECT_TRUE(loadsFromPackedCopy(files));
    EXPECT_EQ(engines::faces::packedCopyPath(files), copy);
}

std::vector<std::string> cacheEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PackedModels, OneModelHasOneCopyWhereverItLies) {
    const FaceModelFiles a = freshFiles("shared-a");
    FaceModelFiles b = a;
    b.landmarkModel = (fs::path(a.landmarkModel).parent_path() / "same-bytes.dat").string();
    fs::copy_file(a.landmarkModel, b.landmarkModel);
    ASSERT_FALSE(loadsFromPackedCopy(a));
    EXPECT_TRUE(loadsFromPackedCopy(b));  // the same bytes: the copy made for a
    EXPECT_EQ(engines::faces::packedCopyPath(a), engines::faces::packedCopyPath(b));
    EXPECT_EQ(engines::faces::packedCopyPath(a).rfind(a.cacheFolder + "/face-models-", 0), 0u);
    // One copy and a record per source.
    EXPECT_EQ(cacheEntries(a.cacheFolder).size(), 3u);
    FaceModelFiles uncached = a;
    uncached.cacheFolder.clear();
    EXPECT_EQ(engines::faces::packedCopyPath(uncached), "");
}

TEST(PackedModels, CopiesNoModelNeedsArePruned) {
    const FaceModelFiles files = freshFiles("pruned");
    ASSERT_FALSE(loadsFromPackedCopy(files));
    const std::string oldCopy = engines::faces::packedCopyPath(files);
    // Left by a run of an older version killed while writing its copy, long ago; and one
    // that may still be being written.
    const fs::path stale = fs::path(files.cacheFolder) / ".face-models-Ab12Cd";
    const fs::path fresh = fs::path(files.cacheFolder) / ".face-models-Ef34Gh";
    std::ofstream(stale) << "partial";
    std::ofstream(fresh) << "partial";
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
    // The model replaced by another one (the same model with one leaf changed).
    const std::string& bytes = platform_faces_test::modelBytes();
    std::string changed = bytes;
    changed[bytes.size() - 3] = static_cast<char>(changed[bytes.size() - 3] ^ 0x01);
    std::ofstream(files.landmarkModel, std::ios::binary | std::ios::trunc) << changed;
    ASSERT_FALSE(loadsFromPackedCopy(files));
    const std::string newCopy = engines::faces::packedCopyPath(files);
    EXPECT_NE(newCopy, oldCopy);
    EXPECT_FALSE(fs::exists(oldCopy));
    EXPECT_TRUE(fs::exists(newCopy));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    // A model that is gone takes its record and copy with it at the next write.
    const FaceModelFiles other = freshFiles("pruned-other");
    FaceModelFiles moved = other;
    moved.cacheFolder = files.cacheFolder;
    ASSERT_FALSE(loadsFromPackedCopy(moved));  // the stock model: its copy made again
    EXPECT_EQ(engines::faces::packedCopyPath(moved), oldCopy);
    fs::remove(files.landmarkModel);
    fs::remove(moved.landmarkModel);
    std::ofstream(moved.landmarkModel, std::ios::binary) << changed;
    EXPECT_TRUE(loadsFromPackedCopy(moved));  // the changed model's copy, under a new record
    EXPECT_FALSE(fs::exists(oldCopy));
    EXPECT_EQ(cacheEntries(files.cacheFolder).size(), 3u);  // one copy, one record, `fresh`
}

}  // namespace

// The crash-safe movie file: invisible until published, whole boxes only, cut back to its
// last complete append when a write fails, and never put over anything but a regular file.
#include "platform/media_writer/fragment_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace platform::media_writer {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A box of `type` with `payload` bytes of `fill`.
Bytes box(const char* type, std::size_t payload, std::uint8_t fill = 0xAB) {
    const std::size_t size = payload + 8;
    Bytes b(size, fill);
    for (int i = 0; i < 4; ++i) {
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
        b[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(type[i]);
    }
    return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

class FragmentFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("fragment-file-test-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        path_ = (dir_ / "out.mp4").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<FragmentFile> create() {
        auto created = FragmentFile::create(path_);
        EXPECT_TRUE(created) << created.failure();
        return created ? std::move(*created) : nullptr;
    }
    std::set<std::string> folder() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    static Bytes contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), {});
    }
    static Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

    fs::path dir_;
    std::string path_;
};

TEST_F(FragmentFileTest, NothingChangesAtThePathUntilPublished) {
    std::ofstream(path_) << "older recording";
    auto file = create();
    const Bytes header = join({box("ftyp", 16), box("moov", 100)});
    const Bytes fragment = join({box("moof", 40), box("mdat", 5000, 0x11)});
    ASSERT_EQ(file->append(header), std::nullopt);
    ASSERT_EQ(file->append(fragment), std::nullopt);
    EXPECT_EQ(contents(path_), text("older recording"));
    EXPECT_EQ(folder(), std::set<std::string>{"out.mp4"});  // the new file has no name yet

    ASSERT_EQ(file->publish(), std::nullopt);
    EXPECT_TRUE(file->published());
    EXPECT_EQ(contents(path_), join({header, fragment}));  // every box shows its own type
    EXPECT_EQ(file->size(), header.size() + fragment.size());
    EXPECT_EQ(folder(), std::set<std::string>{"out.mp4"});

    const Bytes tail = join({box("moof", 40), box("mdat", 10), box("mfra", 30)});
    ASSERT_EQ(file->append(tail), std::nullopt);
    EXPECT_EQ(contents(path_), join({header, fragment, tail}));
}

TEST_F(FragmentFileTest, AFailedAppendCutsTheFileBackToItsLastCompleteAppend) {
    auto file = create();
    const Bytes first = join({box("ftyp", 16), box("moof", 40), box("mdat", 4000)});
    ASSERT_EQ(file->append(first), std::nullopt);
    ASSERT_EQ(file->publish(), std::nullopt);

    // A file-size limit makes the next write fail part of the way, as a full disk would.
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previousAction = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto error = file->append(join({box("moof", 40), box("mdat", 200 * 1024)}));
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previousAction);

    EXPECT_EQ(error, platform::Failure{std::strerror(EFBIG)});
    EXPECT_EQ(file->size(), first.size());
    EXPECT_EQ(contents(path_), first);
    ASSERT_EQ(file->append(box("mfra", 20)), std::nullopt);  // and it goes on from there
    EXPECT_EQ(contents(path_), join({first, box("mfra", 20)}));
}

TEST_F(FragmentFileTest, PublishRefusesAnythingButARegularFileAndLeavesIt) {
    auto file = create();
    ASSERT_EQ(file->append(box("ftyp", 16)), std::nullopt);
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);  // appeared while recording
    EXPECT_EQ(file->publish(), platform::Failure{"Not a regular file"});
    EXPECT_FALSE(file->published());
    file->abandon();
    file.reset();
    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(folder(), std::set<std::string>{"out.mp4"});
}

TEST_F(FragmentFileTest, PublishReplacesALinkButNotWhatItPointsTo) {
    const std::string target = (dir_ / "elsewhere.mp4").string();
    std::ofstream(target) << "older recording";
    fs::create_symlink(target, path_);
    auto file = create();
    ASSERT_EQ(file->append(box("ftyp", 16)), std::nullopt);
    ASSERT_EQ(file->publish(), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(path_));
    EXPECT_EQ(contents(path_), box("ftyp", 16));
    EXPECT_EQ(contents(target), text("older recording"));
}

TEST_F(FragmentFileTest, AnUnpublishedFileLeavesNothingBehind) {
    std::ofstream(path_) << "older recording";
    {
        auto file = create();
        ASSERT_EQ(file->append(box("ftyp", 16)), std::nullopt);
    }
    EXPECT_EQ(contents(path_), text("older recording"));
    EXPECT_EQ(folder(), std::set<std::string>{"out.mp4"});

    auto missing = FragmentFile::create((dir_ / "missing" / "out.mp4").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.failure(), platform::Failure{std::strerror(ENOENT)});
}

TEST_F(FragmentFileTest, PublishKeepsTheModeAndOwnerOfTheFileItReplaces) {
    struct Case {
        mode_t mode;
        bool otherOwner;  // only where the system lets us give files away (root)
    } cases[] = {{0600, false}, {0640, false}, {0604, false}, {0640, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.otherOwner ? " other owner" : ""));
        if (c.otherOwner && geteuid() != 0) {
            continue;
        }
        std::ofstream(path_) << "older private recording";
        ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
        const uid_t uid = c.otherOwner ? 4321 : geteuid();
        const gid_t gid = c.otherOwner ? 8765 : getegid();
        ASSERT_EQ(chown(path_.c_str(), uid, gid), 0);
        auto file = create();
        ASSERT_EQ(file->append(box("ftyp", 16)), std::nullopt);
        ASSERT_EQ(file->publish(), std::nullopt);
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(contents(path_), box("ftyp", 16));
    }
}

TEST_F(FragmentFileTest, ARecordingLocksItsFileAndKnowsWhenThePathNoLongerNamesIt) {
    auto first = create();
    ASSERT_EQ(first->append(box("ftyp", 16)), std::nullopt);
    ASSERT_EQ(first->publish(), std::nullopt);
    EXPECT_EQ(first->stillAtOutputPath(), std::nullopt);

    // A second recording into the same path is refused while the first one runs.
    const platform::Failure busy{"The file is being written by another recording"};
    auto second = create();
    ASSERT_EQ(second->append(box("ftyp", 16, 0x22)), std::nullopt);
    EXPECT_EQ(second->publish(), busy);
    EXPECT_FALSE(second->published());
    second.reset();
    EXPECT_EQ(contents(path_), box("ftyp", 16));
    EXPECT_EQ(folder(), std::set<std::string>{"out.mp4"});

    // Something else put over the path: the first recording is no longer what it names.
    const platform::Failure replaced{"The output path no longer names this recording"};
    std::ofstream(dir_ / "other.mp4") << "other";
    ASSERT_EQ(rename((dir_ / "other.mp4").c_str(), path_.c_str()), 0);
    EXPECT_EQ(first->stillAtOutputPath(), replaced);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_EQ(first->stillAtOutputPath(), replaced);
}

}  // namespace
}  // namespace platform::media_writer

// The record of weights that matched their hash: what it remembers, what makes it forget,
// and that a model read from the cache is hashed exactly when the record cannot vouch for
// its weights.
#include "engines/speech/model/verified_weights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "engines/speech/model/whisper_model.h"
#include "tests/engines/speech/model_files.h"

namespace {

using engines::speech::CacheDigest;
using engines::speech::FileIdentity;
using engines::speech::VerifiedWeights;
using platform_speech_test::TemporaryFolder;

const CacheDigest kDigest{CacheDigest::Kind::sha256, std::string(64, 'b')};
const FileIdentity kIdentity{64769, 1234567, 151061672, 1767200000, 12, 1767200001, 34};

std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(VerifiedWeights, RemembersAFileByItsWholeIdentityAndHash) {
    TemporaryFolder folder;
    const std::string record = folder.file("cache/tessaloop/speech-verified-weights");
    VerifiedWeights(record).remember(kIdentity, kDigest);
    const VerifiedWeights read(record);
    EXPECT_TRUE(read.contains(kIdentity, kDigest));
    // Any part of the identity changed, or another hash: not vouched for.
    const auto changed = [](auto change) {
        FileIdentity identity = kIdentity;
        change(identity);
        return identity;
    };
    for (const FileIdentity& other :
         {changed([](FileIdentity& i) { ++i.device; }), changed([](FileIdentity& i) { ++i.inode; }),
          changed([](FileIdentity& i) { ++i.size; }),
          changed([](FileIdentity& i) { ++i.modifiedSeconds; }),
          changed([](FileIdentity& i) { ++i.modifiedNanoseconds; }),
          changed([](FileIdentity& i) { ++i.changedSeconds; }),
          changed([](FileIdentity& i) { ++i.changedNanoseconds; })}) {
        EXPECT_FALSE(read.contains(other, kDigest));
    }
    EXPECT_FALSE(read.contains(kIdentity, {CacheDigest::Kind::sha256, std::string(64, 'c')}));
    EXPECT_FALSE(read.contains(kIdentity, {CacheDigest::Kind::gitBlobSha1, std::string(40, 'b')}));
    EXPECT_FALSE(VerifiedWeights().contains(kIdentity, kDigest));
}

TEST(VerifiedWeights, AFilesNewEntryReplacesItsOldOneAndTheRecordStaysSmall) {
    TemporaryFolder folder;
    const std::string record = folder.file("speech-verified-weights");
    FileIdentity rewritten = kIdentity;
    ++rewritten.changedSeconds;
    {
        VerifiedWeights verified(record);
        verified.remember(kIdentity, kDigest);
        verified.remember(rewritten, kDigest);
    }
    EXPECT_FALSE(VerifiedWeights(record).contains(kIdentity, kDigest));
    EXPECT_TRUE(VerifiedWeights(record).contains(rewritten, kDigest));
    VerifiedWeights many(record);
    for (std::uint64_t inode = 1; inode <= 200; ++inode) {
        FileIdentity identity = kIdentity;
        identity.inode = inode;
        many.remember(identity, kDigest);
    }
    const VerifiedWeights read(record);
    FileIdentity newest = kIdentity, oldest = kIdentity;
    newest.inode = 200;
    oldest.inode = 1;
    EXPECT_TRUE(read.contains(newest, kDigest));
    EXPECT_FALSE(read.contains(oldest, kDigest));
    EXPECT_LT(std::filesystem::file_size(record), 16u << 10);
}

TEST(VerifiedWeights, MalformedLinesAreIgnoredAndAnUnwritableRecordIsHarmless) {
    TemporaryFolder folder;
    const std::string good =
        "sha256 " + std::string(64, 'b') + " 64769 1234567 151061672 1767200000 12 1767200001 34\n";
    const std::string record = folder.write(
        "record", "sha256 " + std::string(63, 'b') + " 1 2 3 4 5 6 7\n" +    // short hash
                      "sha1 " + std::string(64, 'b') + " 1 2 3 4 5 6 7\n" +  // wrong length
                      "sha256 " + std::string(64, 'b') + " 1 2 x 4 5 6 7\n" + "garbage\n" + good +
                      good.substr(0, good.size() - 1));  // unfinished last line
    EXPECT_TRUE(VerifiedWeights(record).contains(kIdentity, kDigest));
    FileIdentity identity = kIdentity;
    identity.inode = 7;
    EXPECT_FALSE(VerifiedWeights(folder.write("other", good.substr(0, good.size() - 1)))
                     .contains(kIdentity, kDigest));
    // Under a regular file no record can be made: remembering changes nothing.
    VerifiedWeights(folder.file("record/under-a-file")).remember(identity, kDigest);
    EXPECT_FALSE(std::filesystem::exists(folder.file("record/under-a-file")));
}

TEST(VerifiedWeights, RecordLivesInTheUsersCacheFolder) {
    const auto lookup = [](std::map<std::string, std::string> values) {
        return [values](const char* name) -> std::optional<std::string> {
            const auto found = values.find(name);
            return found == values.end() ? std::nullopt : std::optional(found->second);
        };
    };
    EXPECT_EQ(VerifiedWeights::recordPathFor(lookup({{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}})),
              "/c/tessaloop/speech-verified-weights");
    EXPECT_EQ(VerifiedWeights::recordPathFor(lookup({{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}})),
              "/h/.cache/tessaloop/speech-verified-weights");
    EXPECT_EQ(VerifiedWeights::recordPathFor(lookup({{"XDG_CACHE_HOME", "rel"}, {"HOME", "/h"}})),
              "/h/.cache/tessaloop/speech-verified-weights");
    EXPECT_EQ(VerifiedWeights::recordPathFor(lookup({})), std::nullopt);
    EXPECT_EQ(VerifiedWeights::recordPathFor(
                  lookup({{"TESSALOOP_CACHE_DIR", "/t"}, {"XDG_CACHE_HOME", "/c"}})),
              "/t/speech-verified-weights");
    EXPECT_EQ(VerifiedWeights::recordPathFor(
                  lookup({{"TESSALOOP_CACHE_DIR", "off"}, {"XDG_CACHE_HOME", "/c"}})),
              std::nullopt);
}

// A copy of the downloaded model laid out as the hub's cache lays it out, read with a
// record: the first read hashes and remembers; a byte changed in place with the size and
// modification time kept is hashed again and refused; an entry that vouches for the
// file's present identity is trusted without a hash, which is what spares a run the cost.
TEST(VerifiedWeights, ModelFromTheCacheIsHashedOnlyWhenTheRecordCannotVouchForIt) {
    SPEECH_MODEL_OR_SKIP(model, "openai/whisper-tiny");
    TemporaryFolder cache;
    std::filesystem::create_directories(cache.file("snapshot"));
    std::filesystem::create_directories(cache.file("blobs"));
    for (const char* name : engines::speech::kModelFileNames) {
        const std::string blob = std::filesystem::read_symlink(*model + "/" + name).filename();
        std::filesystem::copy_file(*model + "/" + name, cache.file("blobs/" + blob));
        std::filesystem::create_symlink("../blobs/" + blob,
                                        cache.file(std::string("snapshot/") + name));
    }
    const std::string record = cache.file("user/speech-verified-weights");
    {
        VerifiedWeights verified(record);
        EXPECT_NE(engines::speech::readWhisperModel(cache.file("snapshot"), verified), nullptr);
    }
    const std::string remembered = contentsOf(record);
    EXPECT_EQ(std::count(remembered.begin(), remembered.end(), '\n'), 1);

    const std::string weights = cache.file("snapshot/model.safetensors");
    struct stat before {};
    ASSERT_EQ(::stat(weights.c_str(), &before), 0);
    {
        std::fstream file(weights, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(before.st_size / 2));
        file.put('\x5a');
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, weights.c_str(), times, 0), 0);
    {
        VerifiedWeights verified(record);
        EXPECT_EQ(engines::speech::readWhisperModel(cache.file("snapshot"), verified), nullptr);
    }
    EXPECT_EQ(contentsOf(record), remembered);

    struct stat after {};
    ASSERT_EQ(::stat(weights.c_str(), &after), 0);
    const FileIdentity present{after.st_dev,         after.st_ino,          after.st_size,
                               after.st_mtim.tv_sec, after.st_mtim.tv_nsec, after.st_ctim.tv_sec,
                               after.st_ctim.tv_nsec};
    const std::string hash = std::filesystem::read_symlink(weights).filename();
    VerifiedWeights vouching(record);
    vouching.remember(present, {CacheDigest::Kind::sha256, hash});
    EXPECT_NE(engines::speech::readWhisperModel(cache.file("snapshot"), vouching), nullptr);
}

}  // namespace

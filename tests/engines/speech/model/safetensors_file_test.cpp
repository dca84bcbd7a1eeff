// The safetensors reader: well-formed files read in place, damaged ones refused before
// anything is read through them.
#include "engines/speech/model/safetensors_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "engines/speech/model/cache_digest.h"
#include "tests/engines/speech/model_files.h"
#include "tests/support/process.h"

namespace {

using engines::speech::parseSafetensorsHeader;
using engines::speech::SafetensorsFile;
using engines::speech::TensorType;

// A file: the header's length, the header, then `data`.
std::string safetensors(const std::string& header, const std::string& data) {
    std::string file(8, '\0');
    std::uint64_t length = header.size();
    for (int i = 0; i < 8; ++i) {
        file[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
    return file + header + data;
}

std::string floatBytes(std::initializer_list<float> values) {
    std::string bytes;
    for (const float value : values) {
        char raw[4];
        std::memcpy(raw, &value, 4);
        bytes.append(raw, 4);
    }
    return bytes;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(SafetensorsFile, ReadsEachTypeAsFloats) {
    // 1.0, -2.0 as F32; 1.0, -2.0, 65504, 2^-24 as F16; 1.0, -2.0 as BF16.
    const std::string data = floatBytes({1.0f, -2.0f}) +
                             std::string("\x00\x3c\x00\xc0\xff\x7b\x01\x00", 8) +
                             std::string("\x80\x3f\x00\xc0", 4);
    const std::string header = R"({"__metadata__":{"format":"pt"},)"
                               R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                               R"("b":{"dtype":"F16","shape":[2,2],"data_offsets":[8,16]},)"
                               R"("c":{"dtype":"BF16","shape":[2],"data_offsets":[16,20]}})";
    platform_speech_test::TemporaryFolder folder;
    const auto file =
        SafetensorsFile::open(folder.write("m.safetensors", safetensors(header, data)));
    ASSERT_TRUE(file);
    const auto a = file->floats("a", {2});
    const auto b = file->floats("b", {2, 2});
    const auto c = file->floats("c", {2});
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(std::vector<float>(a->data, a->data + 2), (std::vector<float>{1.0f, -2.0f}));
    EXPECT_EQ(std::vector<float>(b->data, b->data + 4),
              (std::vector<float>{1.0f, -2.0f, 65504.0f, 0x1p-24f}));
    EXPECT_EQ(std::vector<float>(c->data, c->data + 2), (std::vector<float>{1.0f, -2.0f}));
    EXPECT_EQ(file->find("b")->type, TensorType::f16);
    EXPECT_FALSE(file->floats("a", {1, 2}));  // another shape
    EXPECT_FALSE(file->floats("missing", {2}));
}

TEST(SafetensorsFile, RefusesDamagedHeaders) {
    const std::string data = floatBytes({1.0f, 2.0f, 3.0f, 4.0f});
    const auto entry = [](const std::string& body) { return "{\"t\":{" + body + "}}"; };
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"header longer than the file",
         safetensors(entry(R"("dtype":"F32","shape":[4],"data_offsets":[0,16])"), data)
             .substr(0, 30)},
        {"header not JSON", safetensors("{\"t\":", data)},
        {"header a list", safetensors("[]", data)},
        {"unknown type",
         safetensors(entry(R"("dtype":"F64","shape":[2],"data_offsets":[0,16])"), data)},
        {"range past the data",
         safetensors(entry(R"("dtype":"F32","shape":[5],"data_offsets":[0,20])"), data)},
        {"range backwards",
         safetensors(entry(R"("dtype":"F32","shape":[0],"data_offsets":[8,4])"), data)},
        {"size and shape disagree",
         safetensors(entry(R"("dtype":"F32","shape":[3],"data_offsets":[0,16])"), data)},
        {"negative extent",
         safetensors(entry(R"("dtype":"F32","shape":[-4],"data_offsets":[0,16])"), data)},
        {"extent that overflows",
         safetensors(
             entry(R"("dtype":"F32","shape":[4611686018427387904,4],"data_offsets":[0,16])"),
             data)},
        {"offsets missing", safetensors(entry(R"("dtype":"F32","shape":[4])"), data)},
        {"offset not a number",
         safetensors(entry(R"("dtype":"F32","shape":[4],"data_offsets":["0",16])"), data)},
        {"overlapping tensors",
         safetensors(
             R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,12]},"b":{"dtype":"F32","shape":[2],"data_offsets":[8,16]}})",
             data)},
        {"length field of 2^64 - 1", std::string(8, '\xff') + data},
        {"shorter than the length field", std::string("\x02\x00\x00", 3)},
    };
    for (const auto& [name, file] : cases) {
        EXPECT_FALSE(parseSafetensorsHeader(bytesOf(file))) << name;
    }
    EXPECT_TRUE(parseSafetensorsHeader(
        bytesOf(safetensors(entry(R"("dtype":"F32","shape":[2,2],"data_offsets":[0,16])"), data))));
}

TEST(SafetensorsFile, TellsWhetherEveryWeightIsFinite) {
    const std::string header = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                               R"("b":{"dtype":"F16","shape":[1],"data_offsets":[8,10]},)"
                               R"("c":{"dtype":"BF16","shape":[1],"data_offsets":[10,12]}})";
    const std::string finite = floatBytes({1.0f, -3.5f}) + std::string("\x00\x3c\x80\x3f", 4);
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"F32 NaN", floatBytes({1.0f, NAN}) + finite.substr(8)},
        {"F32 infinity", floatBytes({-INFINITY, 1.0f}) + finite.substr(8)},
        {"F16 infinity", finite.substr(0, 8) + std::string("\x00\x7c\x80\x3f", 4)},
        {"BF16 NaN", finite.substr(0, 10) + std::string("\xc0\x7f", 2)},
    };
    platform_speech_test::TemporaryFolder folder;
    const auto good =
        SafetensorsFile::open(folder.write("good.safetensors", safetensors(header, finite)));
    ASSERT_TRUE(good);
    EXPECT_TRUE(good->allFinite());
    for (const auto& [name, data] : damaged) {
        const auto file =
            SafetensorsFile::open(folder.write("bad.safetensors", safetensors(header, data)));
        ASSERT_TRUE(file) << name;
        EXPECT_FALSE(file->allFinite()) << name;
    }
}

// Matrices: 32-bit floats and 16-bit halves read in place as they are stored; in 8 bits,
// rows of whole blocks quantised (within half a step of each value) and others left as
// stored; a value that is no number refuses the tensor in either precision.
TEST(SafetensorsFile, ReadsMatricesAsStoredOrInEightBits) {
    using engines::speech::WeightFormat;
    using engines::speech::WeightPrecision;
    std::string wide, half, narrow;
    for (int i = 0; i < 64; ++i) {
        wide += floatBytes({static_cast<float>(i - 32) / 16.0f});
        half += std::string("\x00\x3c", 2);  // 1.0
    }
    for (int i = 0; i < 6; ++i) {
        narrow += floatBytes({static_cast<float>(i)});
    }
    const std::string header = R"({"w":{"dtype":"F32","shape":[2,32],"data_offsets":[0,256]},)"
                               R"("h":{"dtype":"F16","shape":[1,32,2],"data_offsets":[256,384]},)"
                               R"("n":{"dtype":"F32","shape":[2,3],"data_offsets":[384,408]}})";
    platform_speech_test::TemporaryFolder folder;
    const auto file = SafetensorsFile::open(
        folder.write("m.safetensors", safetensors(header, wide + half + narrow)));
    ASSERT_TRUE(file);
    const auto w = file->matrix("w", {2, 32}, WeightPrecision::asStored);
    const auto h = file->matrix("h", {1, 32, 2}, WeightPrecision::asStored);
    ASSERT_TRUE(w && h);
    EXPECT_EQ(w->matrix.format, WeightFormat::f32);
    EXPECT_EQ(w->matrix.values, file->find("w")->bytes.data());
    EXPECT_EQ(h->matrix.format, WeightFormat::f16);
    EXPECT_EQ(h->matrix.values, file->find("h")->bytes.data());
    EXPECT_EQ(h->matrix.rows, 1);
    EXPECT_EQ(h->matrix.cols, 64);

    const auto q = file->matrix("w", {2, 32}, WeightPrecision::eightBit);
    const auto qh = file->matrix("h", {1, 32, 2}, WeightPrecision::eightBit);
    const auto n = file->matrix("n", {2, 3}, WeightPrecision::eightBit);
    ASSERT_TRUE(q && qh && n);
    EXPECT_EQ(q->matrix.format, WeightFormat::q8);
    ASSERT_EQ(q->scales.size(), 2u);
    EXPECT_FLOAT_EQ(q->scales[0], 2.0f / 127.0f);  // row 0 runs from −2 to −1/16
    for (int i = 0; i < 64; ++i) {
        const float value = q->scales[i / 32] * q->quants[i];
        EXPECT_NEAR(value, static_cast<float>(i - 32) / 16.0f, q->scales[i / 32] / 2) << i;
    }
    EXPECT_EQ(qh->matrix.format, WeightFormat::q8);
    EXPECT_EQ(qh->quants, std::vector<std::int8_t>(64, 127));
    EXPECT_EQ(n->matrix.format, WeightFormat::f32);  // rows of 3: no whole block
    EXPECT_FALSE(file->matrix("w", {64}, WeightPrecision::eightBit));
    EXPECT_FALSE(file->matrix("missing", {2, 32}, WeightPrecision::asStored));

    std::string damaged = wide;
    const std::string nan = floatBytes({NAN});
    damaged.replace(4 * 40, 4, nan);
    const auto bad = SafetensorsFile::open(
        folder.write("bad.safetensors", safetensors(header, damaged + half + narrow)));
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->matrix("w", {2, 32}, WeightPrecision::asStored));
    EXPECT_FALSE(bad->matrix("w", {2, 32}, WeightPrecision::eightBit));
    EXPECT_TRUE(bad->matrix("h", {1, 32, 2}, WeightPrecision::eightBit));

    // Read from the file, a tensor cut off after the file was opened is refused (through
    // the mapping it would be a fault).
    const std::string cutPath =
        folder.write("cut.safetensors", safetensors(header, wide + half + narrow));
    const auto cut = SafetensorsFile::open(cutPath);
    ASSERT_TRUE(cut);
    std::filesystem::resize_file(cutPath, cut->fileBytes().size() - narrow.size() - 10);
    EXPECT_TRUE(cut->matrix("w", {2, 32}, WeightPrecision::eightBit));
    EXPECT_FALSE(cut->matrix("h", {1, 32, 2}, WeightPrecision::eightBit));
    EXPECT_FALSE(cut->floats("n", {2, 3}, true));
}

TEST(SafetensorsFile, RefusesWhatIsNoRegularFile) {
    platform_speech_test::TemporaryFolder folder;
    EXPECT_FALSE(SafetensorsFile::open(folder.file("missing.safetensors")));
    EXPECT_FALSE(SafetensorsFile::open(folder.path()));
    EXPECT_FALSE(SafetensorsFile::open(folder.write("empty.safetensors", "")));
    const std::string fifo = folder.file("fifo.safetensors");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(SafetensorsFile::open(fifo));  // at once, without a writer
}

TEST(CacheDigest, FilesReadThroughTheCachesLinksMatchTheirNames) {
    using engines::speech::CacheCheck;
    using engines::speech::cacheCheckOf;
    using engines::speech::CacheDigest;
    using engines::speech::matchesCacheDigest;
    platform_speech_test::TemporaryFolder folder;
    const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string gitBlob = "ce013625030ba8dba906f756967f9e9ca394464a";
    folder.write("blobs/" + sha256, "abc");
    folder.write("blobs/" + gitBlob, "hello\n");
    std::filesystem::create_directories(folder.file("snapshot"));
    std::filesystem::create_symlink("../blobs/" + sha256,
                                    folder.file("snapshot/model.safetensors"));
    std::filesystem::create_symlink("../blobs/" + gitBlob, folder.file("snapshot/config.json"));
    const CacheCheck large = cacheCheckOf(folder.file("snapshot/model.safetensors"));
    const CacheCheck small = cacheCheckOf(folder.file("snapshot/config.json"));
    ASSERT_EQ(large.kind, CacheCheck::Kind::digest);
    ASSERT_EQ(small.kind, CacheCheck::Kind::digest);
    EXPECT_EQ(large.digest.kind, CacheDigest::Kind::sha256);
    EXPECT_EQ(small.digest.kind, CacheDigest::Kind::gitBlobSha1);
    EXPECT_TRUE(matchesCacheDigest(bytesOf("abc"), large.digest));
    EXPECT_FALSE(matchesCacheDigest(bytesOf("abd"), large.digest));
    EXPECT_TRUE(matchesCacheDigest(bytesOf("hello\n"), small.digest));
    EXPECT_FALSE(matchesCacheDigest(bytesOf("hello"), small.digest));
}

// A mapped file hashed by reading it a stretch at a time: whole files of one stretch and of
// several, a byte changed in the last stretch, and a file cut short after it was mapped.
TEST(CacheDigest, MappedFilesAreHashedWholeThroughTheFile) {
    using engines::speech::CacheDigest;
    using engines::speech::MappedFile;
    using engines::speech::matchesCacheDigest;
    platform_speech_test::TemporaryFolder folder;
    std::string large(2'500'000, '\0');  // three stretches of at most 1 MB
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>((i * 7919) >> 5);
    }
    const std::string largePath = folder.write("large", large);
    const test_support::RunResult sum = test_support::run({"/usr/bin/sha256sum", largePath});
    ASSERT_EQ(sum.status, 0);
    const CacheDigest largeDigest{CacheDigest::Kind::sha256, sum.out.substr(0, 64)};
    std::string changed = large;
    changed[2'400'000] = static_cast<char>(changed[2'400'000] ^ 0x01);
    const std::string cutPath = folder.write("cut", large);
    const auto cut = MappedFile::open(cutPath);
    ASSERT_TRUE(cut);
    std::filesystem::resize_file(cutPath, large.size() - 1000);
    const CacheDigest abc{CacheDigest::Kind::sha256,
                          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
    const CacheDigest hello{CacheDigest::Kind::gitBlobSha1,
                            "ce013625030ba8dba906f756967f9e9ca394464a"};
    struct Case {
        const char* name;
        std::string path;
        CacheDigest digest;
        bool matches;
    };
    const Case cases[] = {
        {"abc", folder.write("abc", "abc"), abc, true},
        {"abd", folder.write("abd", "abd"), abc, false},
        {"git blob", folder.write("hello", "hello\n"), hello, true},
        {"large", largePath, largeDigest, true},
        {"large, one bit changed", folder.write("changed", changed), largeDigest, false},
    };
    for (const Case& c : cases) {
        const auto file = MappedFile::open(c.path);
        ASSERT_TRUE(file) << c.name;
        EXPECT_EQ(matchesCacheDigest(*file, c.digest), c.matches) << c.name;
    }
    EXPECT_FALSE(matchesCacheDigest(*cut, largeDigest));
}

// A file the cache holds must be checkable: a plain file in a snapshot folder, or a link
// to a blob that no hash names, would otherwise pass any damage unseen. Files of the
// user's own, links to them included, have no hash to match.
TEST(CacheDigest, CacheFilesThatNameNoHashAreUncheckable) {
    using engines::speech::cacheCheckOf;
    using Kind = engines::speech::CacheCheck::Kind;
    platform_speech_test::TemporaryFolder folder;
    const std::string sha256(64, 'a');
    const std::string snapshot = "hub/models--openai--whisper-tiny/snapshots/0123abcd/";
    folder.write("hub/models--openai--whisper-tiny/blobs/" + sha256, "abc");
    folder.write(snapshot + "plain.json", "{}");
    folder.write("own/model.safetensors", "abc");
    folder.write("elsewhere/weights.bin", "abc");
    const auto link = [&](const std::string& target, const std::string& name) {
        std::filesystem::create_directories(std::filesystem::path(folder.file(name)).parent_path());
        std::filesystem::create_symlink(target, folder.file(name));
    };
    link("../../blobs/" + sha256, snapshot + "hashed.safetensors");
    link("../../blobs/model-weights", snapshot + "unhashed.safetensors");
    link("../../blobs/" + sha256.substr(0, 63) + "g", snapshot + "nearlyHashed.safetensors");
    link(folder.file("elsewhere/weights.bin"), snapshot + "outside.safetensors");
    link(folder.file("elsewhere/weights.bin"), "linked/model.safetensors");
    link("../blobs/weights", "links/model.safetensors");
    const std::pair<std::string, Kind> cases[] = {
        {snapshot + "hashed.safetensors", Kind::digest},
        {snapshot + "plain.json", Kind::uncheckable},
        {snapshot + "unhashed.safetensors", Kind::uncheckable},
        {snapshot + "nearlyHashed.safetensors", Kind::uncheckable},
        {snapshot + "outside.safetensors", Kind::uncheckable},
        {"links/model.safetensors", Kind::uncheckable},  // a link into some blobs folder
        {"own/model.safetensors", Kind::none},
        {"linked/model.safetensors", Kind::none},
        {"hub/models--openai--whisper-tiny/blobs/" + sha256, Kind::none},
    };
    for (const auto& [name, kind] : cases) {
        EXPECT_EQ(cacheCheckOf(folder.file(name)).kind, kind) << name;
    }
}

}  // namespace

// A matrix of several 1 MB stretches quantised by pools of threads, each thread taking an
// equal share of the rows: the same 8-bit weights as one thread makes, and a damaged value
// or a file cut short in any share refuses the whole matrix.
TEST(SafetensorsFile, QuantisesStretchesOverThreadsAsOneThreadDoes) {
    using engines::speech::WeightPrecision;
    using engines::speech::WorkerPool;
    constexpr int kRows = 600, kCols = 1024;  // 2.4 MB: 256, 256 and 88 rows on one thread
    std::string data(static_cast<std::size_t>(kRows) * kCols * 4, '\0');
    for (int i = 0; i < kRows * kCols; ++i) {
        const float value = std::sin(static_cast<float>(i) * 0.37f) * static_cast<float>(i % 97);
        std::memcpy(data.data() + static_cast<std::size_t>(i) * 4, &value, 4);
    }
    std::string header = R"({"w":{"dtype":"F32","shape":[600,1024],"data_offsets":[0,)" +
                         std::to_string(data.size()) + "]}}";
    header.append((8 - header.size() % 8) % 8, ' ');  // the floats aligned in the file
    std::string damaged = data;
    const float nan = NAN;
    std::memcpy(damaged.data() + damaged.size() - 40, &nan, 4);  // in the last share
    platform_speech_test::TemporaryFolder folder;
    const auto file =
        SafetensorsFile::open(folder.write("w.safetensors", safetensors(header, data)));
    const auto bad =
        SafetensorsFile::open(folder.write("bad.safetensors", safetensors(header, damaged)));
    const std::string cutPath = folder.write("cut.safetensors", safetensors(header, data));
    const auto cut = SafetensorsFile::open(cutPath);
    ASSERT_TRUE(file && bad && cut);
    std::filesystem::resize_file(cutPath, cut->fileBytes().size() - 4 * kCols * 10);
    const auto serial = file->matrix("w", {kRows, kCols}, WeightPrecision::eightBit);
    ASSERT_TRUE(serial);
    for (const int threads : {1, 2, 3, 5}) {
        WorkerPool pool(threads);
        const auto shared =
            file->matrix("w", {kRows, kCols}, WeightPrecision::eightBit, true, &pool);
        ASSERT_TRUE(shared) << threads;
        EXPECT_EQ(shared->quants, serial->quants) << threads;
        EXPECT_EQ(shared->scales, serial->scales) << threads;
        EXPECT_EQ(shared->matrix.format, engines::speech::WeightFormat::q8) << threads;
        EXPECT_FALSE(bad->matrix("w", {kRows, kCols}, WeightPrecision::eightBit, true, &pool))
            << threads;
        EXPECT_FALSE(cut->matrix("w", {kRows, kCols}, WeightPrecision::eightBit, true, &pool))
            << threads;
    }
}

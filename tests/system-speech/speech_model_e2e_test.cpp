// The built tessaloop-system-speech with a model that is missing or damaged: copies of the
// tiny generated Whisper model (tests/tiny-models) in a private folder, as a plain folder
// and as a model hub cache, named by TESSALOOP_SPEECH_MODEL or found through HF_HUB_CACHE;
// and the same cache layout holding the downloaded whisper-tiny, which recognises.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "common/json.h"
#include "tests/system-speech/speech_e2e.h"
#include "tests/tiny-models/tiny_models.h"

namespace {

using namespace system_speech_test;
namespace fs = std::filesystem;

const std::string kUnavailable =
    errorDocument("系统离线识别目前不可用，请稍后重试或使用本地模型。");
const std::string kUnsupported =
    errorDocument("当前语言不支持系统离线识别；不会退回云端识别。请使用本地模型。");

std::string status(bool available) {
    return std::string(R"({"authorization":"authorized","available":)") +
           (available ? "true" : "false") +
           R"(,"locale":"en-US","onDevice":true,"supported":true})" + "\n";
}

const std::string kNotOnDevice =
    R"({"authorization":"authorized","available":false,"error":"当前语言没有可用的系统离线识别支持，请使用本地模型。","locale":"en-US","onDevice":false,"supported":true})"
    "\n";

const char* const kSmallFiles[] = {"config.json", "generation_config.json",
                                   "preprocessor_config.json", "vocab.json", "added_tokens.json"};

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The weights changed in place.
using Damage = std::function<void(std::string& weights)>;

void truncate(std::string& weights) {
    weights.resize(weights.size() / 2);
}

// One bit of the header's size, so that the header ends in the wrong place.
void flipHeaderSize(std::string& weights) {
    weights[1] = static_cast<char>(weights[1] ^ 0x01);
}

// One bit of the first digit of a tensor's shape in the header: the shape no longer
// matches the tensor's bytes.
void flipShapeDigit(std::string& weights) {
    const std::size_t at = weights.find("\"shape\":[");
    ASSERT_NE(at, std::string::npos);
    char& digit = weights[at + 9];
    digit = static_cast<char>(digit ^ 0x01);
}

// One low bit of a weight in the middle of the data: a number that still looks fine, which
// only a hash of the file can tell from the right one.
void flipWeightBit(std::string& weights) {
    char& byte = weights[weights.size() / 2 & ~std::size_t{3}];
    byte = static_cast<char>(byte ^ 0x01);
}

// The exponent of a weight in the middle of the data set to all ones: that weight is no
// longer a number, which would silence the network rather than fail it.
void makeWeightNotANumber(std::string& weights) {
    const std::size_t at = weights.size() / 2 & ~std::size_t{3};
    weights[at + 3] = static_cast<char>(weights[at + 3] | 0x7f);
    weights[at + 2] = static_cast<char>(weights[at + 2] | 0x80);
}

class ModelCopies : public testing::Test {
  protected:
    // The tiny model's snapshot folder in its hub cache (its entries link to the blobs).
    void SetUp() override { source = tiny_models::whisperSnapshot(); }

    // A plain folder with the model's files, the weights damaged by `damage` (left out
    // without one, when `withWeights` is false).
    std::string plainCopy(const Damage& damage, bool withWeights = true) {
        const std::string copy = folder.path("plain");
        fs::create_directory(copy);
        for (const char* name : kSmallFiles) {
            fs::copy_file(source + "/" + name, copy + "/" + name);
        }
        if (withWeights) {
            std::string weights = bytesOf(source + "/model.safetensors");
            damage(weights);
            write(copy + "/model.safetensors", weights);
        }
        return copy;
    }

    // How the copy holds the weights.
    enum class Layout {
        hashedBlob,    // as the hub's client leaves them: a link to blobs/<hash>
        unhashedBlob,  // a link to a blob whose name is no hash
        plainFile,     // the file itself in the snapshot folder, no link
    };

    // A model hub cache holding the source model as openai/whisper-tiny, as the hub's client
    // leaves it: refs/main names the snapshot, whose files link to blobs named by their
    // hashes. The blobs link to the source cache's, except the weights when `damage` is
    // given: a damaged copy then, held as `layout` says.
    std::string cacheCopy(const Damage& damage, Layout layout = Layout::hashedBlob) {
        const std::string cache = folder.path("hub");
        const std::string repository = cache + "/models--openai--whisper-tiny";
        const fs::path snapshot(source);
        const std::string revision = snapshot.filename();
        fs::create_directories(repository + "/refs");
        fs::create_directories(repository + "/blobs");
        fs::create_directories(repository + "/snapshots/" + revision);
        write(repository + "/refs/main", revision);
        for (const auto& entry : fs::directory_iterator(snapshot)) {
            fs::path link = fs::read_symlink(entry.path());
            const std::string inSnapshot =
                repository + "/snapshots/" + revision + "/" + entry.path().filename().string();
            if (damage && entry.path().filename() == "model.safetensors") {
                std::string weights = bytesOf(entry.path());
                damage(weights);
                if (layout == Layout::plainFile) {
                    write(inSnapshot, weights);
                    continue;
                }
                if (layout == Layout::unhashedBlob) {
                    link = "../../blobs/model-weights";
                }
                write(repository + "/blobs/" + link.filename().string(), weights);
            } else {
                fs::create_symlink(fs::canonical(entry.path()),
                                   repository + "/blobs/" + link.filename().string());
            }
            fs::create_symlink(link, inSnapshot);
        }
        return cache;
    }

    // The tool's status for en-US and its transcription of a short recording.
    struct Answers {
        RunResult status, transcription;
    };
    Answers ask(const RunOptions& options) {
        return {speech({"status", "en-US"}, options),
                transcribe(librivox("0880"), "en-US", options)};
    }

    const MediaFolder folder;
    std::string source;
};

struct DamagedCase {
    const char* name;
    Damage damage;
};

void PrintTo(const DamagedCase& damaged, std::ostream* os) {
    *os << damaged.name;
}

class DamagedPlainFolder : public ModelCopies, public testing::WithParamInterface<DamagedCase> {};

// Every file is there, so status cannot tell; loading the model can.
TEST_P(DamagedPlainFolder, IsUnavailable) {
    const Answers answers = ask(userEnvironment("en_US.UTF-8", plainCopy(GetParam().damage)));
    EXPECT_EQ(answers.status.out, status(true));
    EXPECT_EQ(answers.status.status, 0);
    EXPECT_EQ(answers.transcription.out, kUnavailable);
    EXPECT_EQ(answers.transcription.status, 5);
    EXPECT_EQ(answers.transcription.err, "");
}

INSTANTIATE_TEST_SUITE_P(Weights, DamagedPlainFolder,
                         testing::Values(DamagedCase{"truncated", truncate},
                                         DamagedCase{"headerSizeFlipped", flipHeaderSize},
                                         DamagedCase{"shapeDigitFlipped", flipShapeDigit},
                                         DamagedCase{"weightNotANumber", makeWeightNotANumber}),
                         [](const testing::TestParamInfo<DamagedCase>& info) {
                             return info.param.name;
                         });

class DamagedCache : public ModelCopies, public testing::WithParamInterface<DamagedCase> {};

// Found by its hub name through HF_HUB_CACHE, and named by its snapshot folder.
TEST_P(DamagedCache, IsUnavailable) {
    const std::string cache = cacheCopy(GetParam().damage);
    RunOptions byName = userEnvironment("en_US.UTF-8", "openai/whisper-tiny");
    byName.setEnv["HF_HUB_CACHE"] = cache;
    const std::string snapshot =
        cache + "/models--openai--whisper-tiny/snapshots/" + fs::path(source).filename().string();
    for (const RunOptions& options : {byName, userEnvironment("en_US.UTF-8", snapshot)}) {
        const Answers answers = ask(options);
        EXPECT_EQ(answers.status.out, status(true));
        EXPECT_EQ(answers.transcription.out, kUnavailable);
        EXPECT_EQ(answers.transcription.status, 5);
        EXPECT_EQ(answers.transcription.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, DamagedCache,
                         testing::Values(DamagedCase{"truncated", truncate},
                                         DamagedCase{"weightBitFlipped", flipWeightBit}),
                         [](const testing::TestParamInfo<DamagedCase>& info) {
                             return info.param.name;
                         });

// The same cache copy of the downloaded whisper-tiny, undamaged, is found by name and
// recognises.
TEST_F(ModelCopies, IntactCacheCopyRecognises) {
    source = cachedModelFolder(Model::tiny);
    RunOptions options = userEnvironment("en_US.UTF-8", "openai/whisper-tiny");
    options.setEnv["HF_HUB_CACHE"] = cacheCopy(nullptr);
    const Answers answers = ask(options);
    EXPECT_EQ(answers.status.out, status(true));
    EXPECT_EQ(answers.transcription.status, 0) << answers.transcription.out;
    EXPECT_EQ(answers.transcription.out.rfind("{\"cues\":[{", 0), 0u) << answers.transcription.out;
}

TEST_F(ModelCopies, FolderWithoutWeightsIsUnavailable) {
    const Answers answers = ask(userEnvironment("en_US.UTF-8", plainCopy(nullptr, false)));
    EXPECT_EQ(answers.status.out, status(false));
    EXPECT_EQ(answers.transcription.out, kUnavailable);
    EXPECT_EQ(answers.transcription.status, 5);
}

// No model folder at all: the language is known, but not on this device.
TEST_F(ModelCopies, MissingModelIsNotOnDevice) {
    RunOptions unknownName = userEnvironment("en_US.UTF-8", "openai/whisper-absent");
    RunOptions emptyCache = userEnvironment("en_US.UTF-8");
    emptyCache.unsetEnv.push_back("TESSALOOP_SPEECH_MODEL");
    emptyCache.setEnv.erase("TESSALOOP_SPEECH_MODEL");
    for (RunOptions* options : {&unknownName, &emptyCache}) {
        options->setEnv["HF_HUB_CACHE"] = folder.path("");
    }
    for (const RunOptions& options :
         {userEnvironment("en_US.UTF-8", folder.path("absent")), unknownName, emptyCache}) {
        const Answers answers = ask(options);
        EXPECT_EQ(answers.status.out, kNotOnDevice);
        EXPECT_EQ(answers.status.status, 0);
        EXPECT_EQ(answers.transcription.out, kUnsupported);
        EXPECT_EQ(answers.transcription.status, 4);
        EXPECT_EQ(answers.transcription.err, "");
    }
}

// The cache can hold weights in forms that name no hash to check them against; such a
// file is refused as damaged weights would be, and so a damaged one never runs.
TEST_F(ModelCopies, CacheLayoutsWithoutAHashAreUnavailable) {
    for (const Layout layout : {Layout::unhashedBlob, Layout::plainFile}) {
        std::error_code ignored;
        fs::remove_all(folder.path("hub"), ignored);
        RunOptions options = userEnvironment("en_US.UTF-8", "openai/whisper-tiny");
        options.setEnv["HF_HUB_CACHE"] = cacheCopy(flipWeightBit, layout);
        const Answers answers = ask(options);
        EXPECT_EQ(answers.status.out, status(true));
        EXPECT_EQ(answers.transcription.out, kUnavailable) << static_cast<int>(layout);
        EXPECT_EQ(answers.transcription.status, 5);
        EXPECT_EQ(answers.transcription.err, "");
    }
}

// Every id the network may choose must be spelled: with half the vocabulary gone, words
// would vanish from the text unseen.
TEST_F(ModelCopies, IncompleteVocabularyIsUnavailable) {
    const std::string copy = plainCopy([](std::string&) {});
    const auto vocabulary = common::json::readDocument(bytesOf(copy + "/vocab.json"));
    ASSERT_TRUE(vocabulary && vocabulary->isObject());
    common::json::Object half;
    for (const auto& [spelling, id] : *vocabulary->asObject()) {
        if (*id.asInteger() % 2 == 0) {
            half.emplace(spelling, id);
        }
    }
    write(copy + "/vocab.json", *common::json::write(common::json::Value(std::move(half))));
    const Answers answers = ask(userEnvironment("en_US.UTF-8", copy));
    EXPECT_EQ(answers.status.out, status(true));
    EXPECT_EQ(answers.transcription.out, kUnavailable);
    EXPECT_EQ(answers.transcription.status, 5);
    EXPECT_EQ(answers.transcription.err, "");
}

// Whether the process `pid` has `path` open or mapped.
bool holds(pid_t pid, const std::string& path) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(proc + "/fd", error)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry.path(), unreadable) == path) {
            return true;
        }
    }
    std::ifstream maps(proc + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.ends_with(" " + path)) {
            return true;
        }
    }
    return false;
}

// The weights cut to half their size while the tool has them: reading pages that are gone
// ends the tool with the unavailable model's line and status, never with a signal and no
// line. Weights kept as stored are read through the mapping as the network runs; 8-bit
// weights are copied out at load, after which a cut changes nothing. Either way the tool
// ends with one document: the unavailable line, or the cues when nothing it still needed
// was cut.
TEST_F(ModelCopies, WeightsCutShortDuringARunEndWithADocument) {
    for (const char* precision : {"stored", "8bit"}) {
        SCOPED_TRACE(precision);
        fs::remove_all(folder.path("plain"));
        const std::string copy = plainCopy([](std::string&) {});
        const std::string weights = copy + "/model.safetensors";
        const auto size = fs::file_size(weights);
        RunOptions options = userEnvironment("en_US.UTF-8", copy);
        options.setEnv["TESSALOOP_SPEECH_WEIGHTS"] = precision;
        test_support::Child tool({toolPath(), "transcribe", librivox("0880"), "en-US"}, options);
        // Cut as soon as the tool holds the file (or, should it never be seen, once it ended).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!holds(tool.pid(), weights) && std::chrono::steady_clock::now() < deadline) {
            std::error_code ended;
            if (!fs::exists("/proc/" + std::to_string(tool.pid()) + "/fd/0", ended)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        fs::resize_file(weights, size / 2);
        const RunResult result = tool.wait(std::chrono::seconds(240));
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.err, "");
        if (result.status == 5) {
            EXPECT_EQ(result.out, kUnavailable);
        } else {
            EXPECT_EQ(result.status, 0) << result.out;
            EXPECT_EQ(result.out.rfind("{\"cues\":", 0), 0u) << result.out;
        }
    }
}

// Weights from the cache are hashed once and remembered in the user's cache folder by
// the file's identity; a file changed in place, even with its size and modification time
// kept, has a new change time, is hashed again and refused.
TEST_F(ModelCopies, VerifiedWeightsAreRememberedUntilTheFileChanges) {
    const std::string cache = cacheCopy([](std::string&) {});  // a blob of its own
    RunOptions options = userEnvironment("en_US.UTF-8", "openai/whisper-tiny");
    options.setEnv["HF_HUB_CACHE"] = cache;
    options.setEnv["XDG_CACHE_HOME"] = folder.path("user-cache");
    const std::string record = folder.path("user-cache/tessaloop/speech-verified-weights");
    const std::string weights = cache + "/models--openai--whisper-tiny/snapshots/" +
                                fs::path(source).filename().string() + "/model.safetensors";
    const std::string hash = fs::read_symlink(weights).filename();

    const RunResult first = transcribe(librivox("0880"), "en-US", options);
    EXPECT_EQ(first.status, 0) << first.out;
    const std::string remembered = bytesOf(record);
    EXPECT_EQ(remembered.rfind("sha256 " + hash + " ", 0), 0u) << remembered;
    EXPECT_EQ(remembered.find('\n'), remembered.size() - 1) << remembered;

    const RunResult second = transcribe(librivox("0880"), "en-US", options);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(bytesOf(record), remembered);

    struct stat before {};
    ASSERT_EQ(::stat(weights.c_str(), &before), 0);
    {
        std::fstream file(weights, std::ios::in | std::ios::out | std::ios::binary);
        const auto at = static_cast<std::streamoff>(before.st_size / 2 & ~off_t{3});
        file.seekg(at);
        const char byte = static_cast<char>(file.get() ^ 0x01);
        file.seekp(at);
        file.put(byte);
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, weights.c_str(), times, 0), 0);
    const RunResult damaged = transcribe(librivox("0880"), "en-US", options);
    EXPECT_EQ(damaged.out, kUnavailable);
    EXPECT_EQ(damaged.status, 5);
    EXPECT_EQ(damaged.err, "");
    EXPECT_EQ(bytesOf(record), remembered);
}

#if defined(__SANITIZE_ADDRESS__) || defined(TOOLS_SANITIZED_TOOLS)
// AddressSanitizer reserves far more address space than any limit: no limit there.
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

// Within 1 GiB of address space the English default (whisper-base, 290 MB of weights)
// recognises on two processors; where memory really runs out (the Chinese default's
// 967 MB of weights in 1 GiB, or the English default in 600 MB) the model is unavailable,
// never a failed recognition, and never a word on standard error.
TEST(AddressSpace, DefaultModelsWithinOneGibibyte) {
    if (!kLimitAddressSpace) {
        GTEST_SKIP() << "AddressSanitizer's reservations exceed any address-space limit";
    }
    constexpr std::uint64_t kGibibyte = std::uint64_t{1} << 30;
    cachedModelFolder(Model::base);
    cachedModelFolder(Model::small);
    const RunResult english = transcribeWithin(
        kGibibyte, librivox("0880"), "en-US", userEnvironment("en_US.UTF-8", hubName(Model::base)));
    const std::vector<Cue> cues = cuesOf(english);
    EXPECT_EQ(spokenText(cues).rfind("He was not an ill-disposed young man", 0), 0u)
        << spokenText(cues);
    struct Case {
        const char* name;
        std::uint64_t limit;
        Model model;
        const char* locale;
    };
    for (const Case& tooSmall : {Case{"small in 1 GiB", kGibibyte, Model::small, "zh-CN"},
                                 Case{"base in 600 MB", 600u << 20, Model::base, "en-US"}}) {
        const RunResult result =
            transcribeWithin(tooSmall.limit, librivox("0880"), tooSmall.locale,
                             userEnvironment("en_US.UTF-8", hubName(tooSmall.model)));
        EXPECT_EQ(result.out, kUnavailable) << tooSmall.name;
        EXPECT_EQ(result.status, 5) << tooSmall.name;
        EXPECT_EQ(result.err, "") << tooSmall.name;
    }
}

}  // namespace

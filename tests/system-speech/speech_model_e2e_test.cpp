// The built tessaloop-system-speech with a model that is missing or damaged: copies of the
// tiny generated Whisper model (tests/tiny-models) in a private folder, as a plain folder
// and as a model hub cache, named by TESSALOOP_SPEECH_MODEL or found through HF_HUB_CACHE;
// and the same cache layout holding the downloaded whisper-tiny, which recognises.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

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

    // A model hub cache holding the source model as openai/whisper-tiny, as the hub's client
    // leaves it: refs/main names the snapshot, whose files link to blobs named by their
    // hashes. The blobs link to the source cache's, except the weights when `damage` is
    // given: a damaged copy then.
    std::string cacheCopy(const Damage& damage) {
        const std::string cache = folder.path("hub");
        const std::string repository = cache + "/models--openai--whisper-tiny";
        const fs::path snapshot(source);
        const std::string revision = snapshot.filename();
        fs::create_directories(repository + "/refs");
        fs::create_directories(repository + "/blobs");
        fs::create_directories(repository + "/snapshots/" + revision);
        write(repository + "/refs/main", revision);
        for (const auto& entry : fs::directory_iterator(snapshot)) {
            const fs::path link = fs::read_symlink(entry.path());
            const std::string blob = repository + "/blobs/" + link.filename().string();
            if (damage && entry.path().filename() == "model.safetensors") {
                std::string weights = bytesOf(entry.path());
                damage(weights);
                write(blob, weights);
            } else {
                fs::create_symlink(fs::canonical(entry.path()), blob);
            }
            fs::create_symlink(link, repository + "/snapshots/" + revision + "/" +
                                         entry.path().filename().string());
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

}  // namespace

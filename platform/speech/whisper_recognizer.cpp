#include "platform/speech/whisper_recognizer.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "engines/speech/model/model_language.h"
#include "engines/speech/model/model_location.h"
#include "engines/speech/model/whisper_model.h"
#include "engines/speech/network/network_passage_model.h"
#include "engines/speech/ops/blas_kernels.h"
#include "engines/speech/ops/openblas_library.h"
#include "platform/data_files/data_files.h"
#include "platform/speech/ffmpeg_audio.h"
#include "platform/speech/locale.h"
#include "platform/speech/transcript_text.h"
#include "platform/unicode/chinese_script.h"

namespace platform::speech {

namespace whisper = engines::speech;

namespace {

using whisper::WhisperModel;

// Matrix products use at most this many threads; more gain little on a model this size.
constexpr int kMaxThreads = 8;

// How the weight matrices are kept: `TESSALOOP_SPEECH_WEIGHTS=stored` as the model file
// stores them (32-bit or 16-bit), `8bit` quantised at load; the default is 8 bits.
whisper::WeightPrecision weightPrecision() {
    const std::optional<std::string> setting =
        data_files::processEnvironment("TESSALOOP_SPEECH_WEIGHTS");
    return setting && *setting == "stored" ? whisper::WeightPrecision::asStored
                                           : whisper::WeightPrecision::eightBit;
}

// How products of many rows with 8-bit weights run (TESSALOOP_SPEECH_PRODUCTS): `floats`
// with the weights turned into floats for OpenBLAS, `integers8` or `integers16` on
// integers with the activations in 8 or 16 bits where the processor has VNNI.
whisper::EightBitProducts eightBitProducts() {
    const std::optional<std::string> setting =
        data_files::processEnvironment("TESSALOOP_SPEECH_PRODUCTS");
    if (setting == "floats") {
        return whisper::EightBitProducts::floats;
    }
    if (setting == "integers8") {
        return whisper::EightBitProducts::integers8;
    }
    if (setting == "integers16") {
        return whisper::EightBitProducts::integers16;
    }
    return whisper::kDefaultEightBitProducts;
}

// Address space that each thread running products takes: OpenBLAS's buffer (128 MB) and
// the thread's stack (8 MB).
constexpr std::uint64_t kThreadAddressSpace = std::uint64_t{136} << 20;
// What a passage's own buffers take at most (attention scores over the window, the
// decoder's caches), with room to spare.
constexpr std::uint64_t kPassageAddressSpace = std::uint64_t{200} << 20;

// The threads for the products: one per processor the process may use, at most
// kMaxThreads, and no more than the address space the process may still take holds
// beside a passage's buffers; 0 when not even one fits.
int productThreads() {
    const int wanted = std::min(kMaxThreads, whisper::usableCpuCount());
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return wanted;
    }
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) {
        return wanted;
    }
    const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t needed = used + kPassageAddressSpace;
    if (limit.rlim_cur <= needed) {
        return 0;
    }
    const auto fitting = static_cast<int>(
        std::min<std::uint64_t>((limit.rlim_cur - needed) / kThreadAddressSpace, kMaxThreads));
    return std::min(wanted, fitting);
}

class WhisperTask final : public RecognitionTask {
  public:
    // `outOfMemory` is set when memory runs out during the recognition, before its failure
    // is delivered.
    WhisperTask(const WhisperModel& model, whisper::Kernels& kernels,
                whisper::TranscriberSettings settings, std::optional<unicode::ChineseScript> script,
                RecognitionRequest request, ResultHandler handler, TaskQueue& deliveryQueue,
                std::shared_ptr<std::atomic<bool>> outOfMemory)
        : cancelled_(std::make_shared<std::atomic<bool>>(false)) {
        // The worker uses the model and kernels alone until it has delivered.
        worker_ = std::thread([&model, &kernels, settings = std::move(settings), script,
                               request = std::move(request), handler = std::move(handler),
                               &deliveryQueue, cancelled = cancelled_,
                               outOfMemory = std::move(outOfMemory)] {
            auto deliver = [&](std::optional<RecognitionResult> result,
                               std::optional<Failure> error) {
                deliveryQueue.async(
                    [handler, cancelled, result = std::move(result), error = std::move(error)] {
                        if (!cancelled->load()) {
                            handler(result ? &*result : nullptr, error ? &*error : nullptr);
                        }
                    });
            };
            try {
                const std::optional<std::vector<std::int16_t>> samples =
                    readSpeechSamples(request.audioPath);
                if (!samples) {
                    deliver(std::nullopt, Failure{"the audio could not be decoded"});
                    return;
                }
                whisper::LogMelSpectrogram spectrogram(model.melFilters);
                const whisper::ChunkFeatures chunk = whisper::chunkFeatures(*samples, spectrogram);
                whisper::NetworkPassageModel network(model.weights, model.config, kernels);
                const std::vector<whisper::TranscribedWord> words = whisper::transcribe(
                    network, model.config, model.tokenizer, settings, chunk, *cancelled);
                if (cancelled->load()) {
                    return;
                }
                RecognitionResult result;
                result.isFinal = true;
                if (script) {
                    const unicode::ChineseScriptConverter converter(*script);
                    result.bestTranscription = transcriptionOf(
                        words, [&](const std::string& text) { return converter.convert(text); });
                } else {
                    result.bestTranscription = transcriptionOf(words);
                }
                deliver(std::move(result), std::nullopt);
            } catch (const std::bad_alloc& failure) {
                outOfMemory->store(true);
                deliver(std::nullopt, Failure{failure.what()});
            } catch (const std::system_error& failure) {
                // A thread that could not be started: no memory for its stack.
                outOfMemory->store(true);
                deliver(std::nullopt, Failure{failure.what()});
            } catch (const std::exception& failure) {
                deliver(std::nullopt, Failure{failure.what()});
            }
        });
    }

    ~WhisperTask() override {
        cancel();
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    void cancel() override { cancelled_->store(true); }

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_;  // shared with the worker and deliveries
    std::thread worker_;
};

class WhisperRecognizer final : public SpeechRecognizer {
  public:
    WhisperRecognizer(std::optional<std::string> folder, std::string language,
                      std::optional<unicode::ChineseScript> script, Locale locale,
                      TaskQueue& deliveryQueue, std::optional<std::string> verifiedWeightsRecord)
        : folder_(std::move(folder)),
          language_(std::move(language)),
          script_(script),
          locale_(std::move(locale)),
          deliveryQueue_(deliveryQueue),
          verifiedWeightsRecord_(std::move(verifiedWeightsRecord)) {}

    bool isAvailable() const override {
        return folder_ && !loadFailed_ && !outOfMemory_->load() && whisper::hasModelFiles(*folder_);
    }
    bool supportsOnDeviceRecognition() const override { return folder_.has_value(); }
    Locale locale() const override { return locale_; }

    bool loadModel() override {
        if (model_) {
            return true;
        }
        if (loadFailed_ || !folder_) {
            return false;
        }
        whisper::VerifiedWeights verified = verifiedWeightsRecord_
                                                ? whisper::VerifiedWeights(*verifiedWeightsRecord_)
                                                : whisper::VerifiedWeights();
        // Memory running out while loading is a model that cannot be read here.
        try {
            model_ = whisper::readWhisperModel(*folder_, verified, weightPrecision());
            const int threads = model_ ? productThreads() : 0;
            if (model_ && model_->config.languages.count(language_) != 0 && threads > 0 &&
                whisper::loadOpenBlas()) {
                kernels_ = std::make_unique<whisper::BlasKernels>(threads, eightBitProducts());
                return true;
            }
        } catch (const std::bad_alloc&) {
        } catch (const std::system_error&) {  // no thread could be started
        }
        kernels_.reset();
        model_.reset();
        loadFailed_ = true;
        return false;
    }

    std::unique_ptr<RecognitionTask> recognitionTask(const RecognitionRequest& request,
                                                     ResultHandler handler) override {
        if (!loadModel()) {
            return nullptr;
        }
        whisper::TranscriberSettings settings;
        settings.language = language_;
        return std::make_unique<WhisperTask>(*model_, *kernels_, std::move(settings), script_,
                                             request, std::move(handler), deliveryQueue_,
                                             outOfMemory_);
    }

  private:
    std::optional<std::string> folder_;
    std::string language_;
    std::optional<unicode::ChineseScript> script_;
    Locale locale_;
    TaskQueue& deliveryQueue_;
    std::optional<std::string> verifiedWeightsRecord_;
    bool loadFailed_ = false;
    // Set by a task's worker when memory ran out: the model cannot run here.
    std::shared_ptr<std::atomic<bool>> outOfMemory_ = std::make_shared<std::atomic<bool>>(false);
    // Used by at most one task's worker at a time.
    std::unique_ptr<WhisperModel> model_;
    std::unique_ptr<whisper::Kernels> kernels_;
};

}  // namespace

WhisperRecognizerProvider::WhisperRecognizerProvider(
    ModelFolderFinder modelFolder, TaskQueue& deliveryQueue,
    std::optional<std::string> verifiedWeightsRecord)
    : modelFolder_(std::move(modelFolder)),
      deliveryQueue_(deliveryQueue),
      verifiedWeightsRecord_(std::move(verifiedWeightsRecord)) {
    silenceFfmpegLogging();
    // Each thread that allocates would otherwise get an allocation arena of its own, 64 MB
    // of address space apiece: the recogniser's threads allocate little, and share two.
    ::mallopt(M_ARENA_MAX, 2);
}

std::unique_ptr<SpeechRecognizer> WhisperRecognizerProvider::recognizerFor(const Locale& locale) {
    const std::optional<std::string> key = modelKey(locale.identifier);
    if (!key) {
        return nullptr;
    }
    // The language, among those every multilingual model knows; then the model for it,
    // which must know it too (a model for English alone knows no other). A model whose
    // languages cannot be read is found unavailable rather than unsupported.
    const std::optional<std::string> language =
        whisper::modelLanguageOf(*key, whisper::multilingualModelLanguages());
    if (!language) {
        return nullptr;
    }
    std::optional<std::string> folder = modelFolder_(*language);
    if (folder) {
        const auto languages = whisper::modelLanguages(*folder);
        if (languages && languages->count(*language) == 0) {
            return nullptr;
        }
    }
    std::optional<unicode::ChineseScript> script;
    if (*language == "zh") {
        script = whisper::readsTraditionalChinese(*key) ? unicode::ChineseScript::traditional
                                                        : unicode::ChineseScript::simplified;
    }
    return std::make_unique<WhisperRecognizer>(std::move(folder), *language, script,
                                               Locale{canonicalIdentifier(*key)}, deliveryQueue_,
                                               verifiedWeightsRecord_);
}

void prepareRecognitionProcess() {
    whisper::chooseOpenBlasKernels();
}

std::optional<std::string> processVerifiedWeightsRecord() {
    return whisper::VerifiedWeights::recordPathFor(data_files::processEnvironment);
}

ModelFolderFinder processModelFolders() {
    return [installed = data_files::installedModelsFolder()](const std::string& language) {
        return whisper::speechModelFolder(data_files::processEnvironment, installed, language);
    };
}

}  // namespace platform::speech

#include "platform/speech/whisper_recognizer.h"

#include <atomic>
#include <thread>
#include <vector>

#include "engines/speech/model/model_language.h"
#include "engines/speech/model/model_location.h"
#include "engines/speech/model/whisper_model.h"
#include "engines/speech/network/network_passage_model.h"
#include "engines/speech/ops/blas_kernels.h"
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

class WhisperTask final : public RecognitionTask {
  public:
    WhisperTask(const WhisperModel& model, whisper::Kernels& kernels,
                whisper::TranscriberSettings settings, std::optional<unicode::ChineseScript> script,
                RecognitionRequest request, ResultHandler handler, TaskQueue& deliveryQueue)
        : cancelled_(std::make_shared<std::atomic<bool>>(false)) {
        // The worker uses the model and kernels alone until it has delivered.
        worker_ = std::thread([&model, &kernels, settings = std::move(settings), script,
                               request = std::move(request), handler = std::move(handler),
                               &deliveryQueue, cancelled = cancelled_] {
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
                      TaskQueue& deliveryQueue)
        : folder_(std::move(folder)),
          language_(std::move(language)),
          script_(script),
          locale_(std::move(locale)),
          deliveryQueue_(deliveryQueue) {}

    bool isAvailable() const override {
        return folder_ && !loadFailed_ && whisper::hasModelFiles(*folder_);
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
        model_ = whisper::readWhisperModel(*folder_);
        if (!model_ || model_->config.languages.count(language_) == 0) {
            model_.reset();
            loadFailed_ = true;
            return false;
        }
        kernels_ = std::make_unique<whisper::BlasKernels>(
            std::min(kMaxThreads, whisper::usableCpuCount()));
        return true;
    }

    std::unique_ptr<RecognitionTask> recognitionTask(const RecognitionRequest& request,
                                                     ResultHandler handler) override {
        if (!loadModel()) {
            return nullptr;
        }
        whisper::TranscriberSettings settings;
        settings.language = language_;
        return std::make_unique<WhisperTask>(*model_, *kernels_, std::move(settings), script_,
                                             request, std::move(handler), deliveryQueue_);
    }

  private:
    std::optional<std::string> folder_;
    std::string language_;
    std::optional<unicode::ChineseScript> script_;
    Locale locale_;
    TaskQueue& deliveryQueue_;
    bool loadFailed_ = false;
    // Used by at most one task's worker at a time.
    std::unique_ptr<WhisperModel> model_;
    std::unique_ptr<whisper::Kernels> kernels_;
};

}  // namespace

WhisperRecognizerProvider::WhisperRecognizerProvider(ModelFolderFinder modelFolder,
                                                     TaskQueue& deliveryQueue)
    : modelFolder_(std::move(modelFolder)), deliveryQueue_(deliveryQueue) {
    silenceFfmpegLogging();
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
                                               Locale{canonicalIdentifier(*key)}, deliveryQueue_);
}

ModelFolderFinder processModelFolders() {
    return [installed = data_files::installedModelsFolder()](const std::string& language) {
        return whisper::speechModelFolder(data_files::processEnvironment, installed, language);
    };
}

}  // namespace platform::speech

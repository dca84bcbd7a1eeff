#include "platform/speech/pocketsphinx_recognizer.h"

#include <err.h>
#include <pocketsphinx.h>
#include <sys/stat.h>

#include <atomic>
#include <csetjmp>
#include <optional>
#include <thread>
#include <vector>

#include "platform/speech/ffmpeg_audio.h"
#include "platform/speech/locale.h"
#include "platform/unicode/utf16.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform::speech {

namespace {

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

struct DecoderFreer {
    void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
struct ConfigFreer {
    void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};

using DecoderPtr = std::unique_ptr<ps_decoder_t, DecoderFreer>;
using ConfigPtr = std::unique_ptr<cmd_ln_t, ConfigFreer>;

// The library ends the process (exit(1), after a fatal log message) when a model file is
// malformed. While a model loads, the log callback turns that fatal message into a jump
// back to the loader, which reports the model as unloadable instead. The callback has no
// other way to reach the loader than this per-thread pointer.
thread_local std::jmp_buf* fatalLoadJump = nullptr;

void quietLog(void*, err_lvl_t level, const char*, ...) {
    if (level == ERR_FATAL && fatalLoadJump != nullptr) {
        std::longjmp(*fatalLoadJump, 1);
    }
}

// Logging goes nowhere; called before any option is parsed. The log file goes first: the
// option tables are printed straight to it, past any callback.
void silenceDecoderLogging() {
    err_set_logfp(nullptr);
    err_set_callback(quietLog, nullptr);
}

// Parses the options and loads the decoder; null when either fails, fatally or not. Only
// C frames lie between here and the jump, and what they had allocated is abandoned.
ps_decoder_t* loadDecoder(const ModelFiles& files, cmd_ln_t** config) {
    std::jmp_buf jump;
    ps_decoder_t* volatile decoder = nullptr;  // written between setjmp and a jump
    *config = nullptr;
    if (setjmp(jump) != 0) {
        fatalLoadJump = nullptr;
        *config = nullptr;  // possibly half taken over by the decoder: abandoned
        return nullptr;
    }
    fatalLoadJump = &jump;
    // Silence stays in: dropping silent frames would shift every word time. The second and
    // third passes weigh the language model as the first pass does (their stock weights are
    // higher), which lowers the word error rate on read speech by about a quarter. Capping
    // the active models and word exits per frame keeps the time of the search, which sees
    // the silent frames too, at that of the stock decoder without raising the error rate.
    *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acousticModel.c_str(), "-lm",
                          files.languageModel.c_str(), "-dict", files.dictionary.c_str(),
                          "-remove_silence", "no", "-fwdflatlw", "6.5", "-bestpathlw", "6.5",
                          "-maxhmmpf", "5000", "-maxwpf", "10", nullptr);
    if (*config != nullptr) {
        decoder = ps_init(*config);
    }
    fatalLoadJump = nullptr;
    if (decoder == nullptr && *config != nullptr) {
        cmd_ln_free_r(*config);
        *config = nullptr;
    }
    return decoder;
}

// Stops leak checking for its lifetime in sanitizer builds; nothing otherwise.
struct LeakCheckPause {
#if defined(__SANITIZE_ADDRESS__)
    LeakCheckPause() {
        __lsan_disable();
    }
    ~LeakCheckPause() {
        __lsan_enable();
    }
#endif
};

// Decoder entries that are no spoken word: sentence markers, silence and fillers.
bool isSpokenWord(std::string_view word) {
    if (word.empty() || word.front() == '<' || word.front() == '[') {
        return false;
    }
    return !(word.size() >= 2 && word.substr(0, 2) == "++");
}

// "and(2)" names the second pronunciation of "and".
std::string_view withoutPronunciationVariant(std::string_view word) {
    if (!word.empty() && word.back() == ')') {
        const std::size_t open = word.rfind('(');
        if (open != std::string_view::npos && open > 0) {
            return word.substr(0, open);
        }
    }
    return word;
}

// Words of the decoder's best path, joined by single spaces into the formatted text.
Transcription transcriptionOf(ps_decoder_t* decoder, double framesPerSecond) {
    Transcription transcription;
    for (ps_seg_t* segment = ps_seg_iter(decoder); segment != nullptr;
         segment = ps_seg_next(segment)) {
        const char* rawWord = ps_seg_word(segment);
        const std::string_view word = withoutPronunciationVariant(rawWord ? rawWord : "");
        if (!isSpokenWord(word)) {
            continue;
        }
        int firstFrame = 0;
        int lastFrame = 0;
        ps_seg_frames(segment, &firstFrame, &lastFrame);
        if (!transcription.formattedString.empty()) {
            transcription.formattedString += u' ';
        }
        TranscriptionSegment piece;
        piece.substring = unicode::toUtf16(word);
        piece.substringRange.location =
            static_cast<std::int64_t>(transcription.formattedString.size());
        piece.substringRange.length = static_cast<std::int64_t>(piece.substring.size());
        piece.timestamp = firstFrame / framesPerSecond;
        piece.duration = (lastFrame - firstFrame + 1) / framesPerSecond;
        transcription.formattedString += piece.substring;
        transcription.segments.push_back(std::move(piece));
    }
    return transcription;
}

class PocketSphinxTask final : public RecognitionTask {
  public:
    PocketSphinxTask(ps_decoder_t* decoder, double framesPerSecond, RecognitionRequest request,
                     ResultHandler handler, TaskQueue& deliveryQueue)
        : cancelled_(std::make_shared<std::atomic<bool>>(false)) {
        // The worker owns the decoder until it has delivered; nothing else touches it.
        worker_ =
            std::thread([decoder, framesPerSecond, request = std::move(request),
                         handler = std::move(handler), &deliveryQueue, cancelled = cancelled_] {
                auto deliver = [&](std::optional<RecognitionResult> result,
                                   std::optional<RecognitionError> error) {
                    deliveryQueue.async(
                        [handler, cancelled, result = std::move(result), error = std::move(error)] {
                            if (!cancelled->load()) {
                                handler(result ? &*result : nullptr, error ? &*error : nullptr);
                            }
                        });
                };
                const std::optional<std::vector<std::int16_t>> samples =
                    readSpeechSamples(request.audioPath);
                if (!samples) {
                    deliver(std::nullopt, RecognitionError{"the audio could not be decoded"});
                    return;
                }
                if (cancelled->load()) {
                    return;
                }
                // The whole chunk in one call, marked as a full utterance.
                if (ps_start_utt(decoder) < 0 ||
                    ps_process_raw(decoder, samples->data(), samples->size(), FALSE, TRUE) < 0 ||
                    ps_end_utt(decoder) < 0) {
                    deliver(std::nullopt, RecognitionError{"the decoder failed"});
                    return;
                }
                RecognitionResult result;
                result.isFinal = true;
                result.bestTranscription = transcriptionOf(decoder, framesPerSecond);
                deliver(std::move(result), std::nullopt);
            });
    }

    ~PocketSphinxTask() override {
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

class PocketSphinxRecognizer final : public SpeechRecognizer {
  public:
    PocketSphinxRecognizer(ModelFiles files, Locale locale, TaskQueue& deliveryQueue)
        : files_(std::move(files)), locale_(std::move(locale)), deliveryQueue_(deliveryQueue) {}

    bool isAvailable() const override { return !loadFailed_ && isCompleteModel(files_); }
    bool supportsOnDeviceRecognition() const override { return true; }
    Locale locale() const override { return locale_; }

    bool loadModel() override {
        if (decoder_) {
            return true;
        }
        if (loadFailed_) {
            return false;
        }
        silenceDecoderLogging();
        cmd_ln_t* config = nullptr;
        ps_decoder_t* decoder = nullptr;
        {
            // What a failed load leaves behind is never freed; it is no leak to report.
            [[maybe_unused]] LeakCheckPause pause;
            decoder = loadDecoder(files_, &config);
        }
        if (decoder == nullptr) {
            loadFailed_ = true;
            return false;
        }
        config_.reset(config);
        decoder_.reset(decoder);
        framesPerSecond_ = cmd_ln_int32_r(config_.get(), "-frate");
        if (framesPerSecond_ <= 0) {
            framesPerSecond_ = 100;
        }
        return true;
    }

    std::unique_ptr<RecognitionTask> recognitionTask(const RecognitionRequest& request,
                                                     ResultHandler handler) override {
        if (!loadModel()) {
            return nullptr;
        }
        return std::make_unique<PocketSphinxTask>(decoder_.get(), framesPerSecond_, request,
                                                  std::move(handler), deliveryQueue_);
    }

  private:
    ModelFiles files_;
    Locale locale_;
    TaskQueue& deliveryQueue_;
    bool loadFailed_ = false;
    ConfigPtr config_;
    DecoderPtr decoder_;  // used by at most one task's worker at a time
    double framesPerSecond_ = 100;
};

}  // namespace

std::string installedModelDirectory() {
    return POCKETSPHINX_MODEL_DIR;
}

ModelFiles modelFilesFor(const std::string& modelDirectory, const std::string& modelKey) {
    const std::string folder = modelDirectory + "/" + modelKey;
    return ModelFiles{folder + "/" + modelKey, folder + "/" + modelKey + ".lm.bin",
                      folder + "/cmudict-" + modelKey + ".dict"};
}

bool isCompleteModel(const ModelFiles& files) {
    for (const char* name :
         {"mdef", "means", "variances", "transition_matrices", "noisedict", "feat.params"}) {
        if (!isRegularFile(files.acousticModel + "/" + name)) {
            return false;
        }
    }
    const bool hasMixtureWeights = isRegularFile(files.acousticModel + "/sendump") ||
                                   isRegularFile(files.acousticModel + "/mixture_weights");
    return hasMixtureWeights && isRegularFile(files.languageModel) &&
           isRegularFile(files.dictionary);
}

PocketSphinxRecognizerProvider::PocketSphinxRecognizerProvider(std::string modelDirectory,
                                                               TaskQueue& deliveryQueue)
    : modelDirectory_(std::move(modelDirectory)), deliveryQueue_(deliveryQueue) {
    silenceFfmpegLogging();
}

std::unique_ptr<SpeechRecognizer> PocketSphinxRecognizerProvider::recognizerFor(
    const Locale& locale) {
    const std::optional<std::string> key = modelKey(locale.identifier);
    if (!key) {
        return nullptr;
    }
    ModelFiles files = modelFilesFor(modelDirectory_, *key);
    if (!isCompleteModel(files)) {
        return nullptr;
    }
    return std::make_unique<PocketSphinxRecognizer>(
        std::move(files), Locale{canonicalIdentifier(*key)}, deliveryQueue_);
}

}  // namespace platform::speech

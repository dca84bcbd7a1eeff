#include "engines/speech/decoding/transcriber.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace engines::speech {

namespace {

constexpr double kSecondsPerFrame = 0.01;  // one mel frame per 160 samples at 16 kHz

// A stretch of one passage's text between two time tokens.
struct Stretch {
    double start = 0;
    double end = 0;
    std::vector<int> tokens;  // times included
    std::vector<TimedWord> words;
};

double roundedToHundredths(double seconds) {
    return std::round(seconds * 100.0) / 100.0;
}

std::vector<int> promptFor(const ModelConfig& config, const std::string& language) {
    std::vector<int> prompt{config.special.startOfTranscript};
    const auto found = config.languages.find(language);
    if (found != config.languages.end() && found->second >= 0) {
        prompt.push_back(found->second);
        prompt.push_back(config.special.transcribe);
    }
    return prompt;
}

DecodedPassage decodeWithFallback(PassageModel& model, const ModelConfig& config,
                                  const Tokenizer& tokenizer, const TranscriberSettings& settings,
                                  std::span<const int> prompt, std::mt19937& random) {
    const auto textBytes = [&](std::span<const int> tokens) { return tokenizer.bytesOf(tokens); };
    const auto repeats = [&](const DecodedPassage& passage) {
        return passage.compressionRatio > settings.compressionRatioThreshold;
    };
    std::optional<DecodedPassage> best;
    for (const double temperature : settings.temperatures) {
        DecodedPassage result =
            decodePassage(model.logits(), config, prompt, temperature, random, textBytes);
        const bool improbable = result.averageLogProbability < settings.logProbabilityThreshold;
        const bool silent = result.noSpeechProbability > settings.noSpeechThreshold && improbable;
        // Silence needs no better text; otherwise text that neither repeats itself nor is
        // improbable is taken at once.
        if (silent || (!repeats(result) && !improbable)) {
            return result;
        }
        // When no attempt passes, the most probable one that does not repeat itself wins
        // (the last attempt, at the highest temperature, is usually the worst).
        const bool better = !best || (repeats(*best) && !repeats(result)) ||
                            (repeats(*best) == repeats(result) &&
                             result.averageLogProbability > best->averageLogProbability);
        if (better) {
            best = std::move(result);
        }
    }
    return best ? std::move(*best) : DecodedPassage{};
}

// Cuts a passage's tokens into stretches at pairs of time tokens. `complete` tells whether
// the passage ended with a lone time token (nothing said after it), and `consumedFrames`
// how far the next passage may start.
std::vector<Stretch> stretchesOf(const std::vector<int>& tokens, const ModelConfig& config,
                                 double offset, int passageFrames, int inputStride, bool& complete,
                                 int& consumedFrames) {
    const int timeBegin = config.special.timestampBegin;
    const double precision = inputStride * kSecondsPerFrame;
    const auto isTime = [&](std::size_t i) { return tokens[i] >= timeBegin; };
    const std::size_t n = tokens.size();
    complete = n >= 2 && !isTime(n - 2) && isTime(n - 1);

    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (isTime(i) && isTime(i + 1)) {
            cuts.push_back(i + 1);
        }
    }
    std::vector<Stretch> stretches;
    if (!cuts.empty()) {
        if (complete) {
            cuts.push_back(n);
        }
        std::size_t from = 0;
        for (const std::size_t to : cuts) {
            Stretch stretch;
            stretch.tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(from),
                                  tokens.begin() + static_cast<std::ptrdiff_t>(to));
            stretch.start = offset + (stretch.tokens.front() - timeBegin) * precision;
            stretch.end = offset + (stretch.tokens.back() - timeBegin) * precision;
            stretches.push_back(std::move(stretch));
            from = to;
        }
        consumedFrames = complete ? passageFrames : (tokens[from - 1] - timeBegin) * inputStride;
        return stretches;
    }
    double duration = passageFrames * kSecondsPerFrame;
    for (std::size_t i = n; i-- > 0;) {
        if (isTime(i)) {
            if (tokens[i] != timeBegin) {
                duration = (tokens[i] - timeBegin) * precision;
            }
            break;
        }
    }
    stretches.push_back({offset, offset + duration, tokens, {}});
    consumedFrames = passageFrames;
    return stretches;
}

// Times the words of the passage's stretches and hands them out to the stretches.
void timeStretchWords(PassageModel& model, const ModelConfig& config, const Tokenizer& tokenizer,
                      const TranscriberSettings& settings, std::span<const int> prompt,
                      int passageFrames, double offset, double& lastSpeech,
                      std::vector<Stretch>& stretches) {
    const int endOfText = config.special.endOfText;
    std::vector<std::vector<int>> textPerStretch;
    std::vector<int> text;
    for (const Stretch& stretch : stretches) {
        std::vector<int> own;
        for (const int token : stretch.tokens) {
            if (token < endOfText) {
                own.push_back(token);
            }
        }
        text.insert(text.end(), own.begin(), own.end());
        textPerStretch.push_back(std::move(own));
    }
    if (text.empty()) {
        return;
    }
    std::vector<int> sequence(prompt.begin(), prompt.end());
    sequence.push_back(config.special.noTimestamps);
    sequence.insert(sequence.end(), text.begin(), text.end());
    sequence.push_back(endOfText);
    const int rows = static_cast<int>(sequence.size());
    const int columns = passageFrames / 2;
    const std::vector<float> matrix =
        alignmentMatrix(model.alignmentScores(sequence), rows, model.audioPositions(), columns,
                        static_cast<int>(prompt.size()));
    std::vector<TimedWord> words =
        timeWords(matrix, static_cast<int>(text.size()) + 1, columns,
                  splitIntoWords(tokenizer, text, isWrittenWithoutSpaces(settings.language)), 0.02);
    const double typical = limitLongWordsAtSentenceEnds(words);
    const double longest = typical * 2;
    mergePunctuation(words);

    std::size_t next = 0;
    for (std::size_t s = 0; s < stretches.size(); ++s) {
        Stretch& stretch = stretches[s];
        std::size_t taken = 0;
        while (next < words.size() && taken < textPerStretch[s].size()) {
            TimedWord word = std::move(words[next++]);
            taken += word.tokens.size();
            word.start = roundedToHundredths(offset + word.start);
            word.end = roundedToHundredths(offset + word.end);
            stretch.words.push_back(std::move(word));
        }
        if (stretch.words.empty()) {
            continue;
        }
        std::vector<TimedWord>& w = stretch.words;
        // After a pause the first words tend to be stretched back into it.
        if (w[0].end - lastSpeech > typical * 4 &&
            (w[0].end - w[0].start > longest ||
             (w.size() > 1 && w[1].end - w[0].start > longest * 2))) {
            if (w.size() > 1 && w[1].end - w[1].start > longest) {
                const double boundary = std::max(w[1].end / 2, w[1].end - longest);
                w[0].end = w[1].start = boundary;
            }
            w[0].start = std::max(0.0, w[0].end - longest);
        }
        // The stretch's own times win over a first or last word that runs far past them.
        if (stretch.start < w[0].end && stretch.start - 0.5 > w[0].start) {
            w[0].start = std::max(0.0, std::min(w[0].end - typical, stretch.start));
        } else {
            stretch.start = w[0].start;
        }
        if (stretch.end > w.back().start && stretch.end + 0.5 < w.back().end) {
            w.back().end = std::max(w.back().start + typical, stretch.end);
        } else {
            stretch.end = w.back().end;
        }
        lastSpeech = stretch.end;
    }
}

// Where the last word of the passage ends (or its last stretch, without words).
std::optional<double> lastEnd(const std::vector<Stretch>& stretches) {
    for (auto s = stretches.rbegin(); s != stretches.rend(); ++s) {
        if (!s->words.empty()) {
            return s->words.back().end;
        }
    }
    if (stretches.empty()) {
        return std::nullopt;
    }
    return stretches.back().end;
}

bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

}  // namespace

ChunkFeatures chunkFeatures(std::span<const std::int16_t> samples, LogMelSpectrogram& spectrogram) {
    ChunkFeatures chunk;
    // Every passage is read whole, so 30 s of silence follow the chunk.
    std::vector<float> signal(samples.size() + 30 * kSampleRate, 0.0f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        signal[i] = static_cast<float>(samples[i]) / 32768.0f;
    }
    chunk.mel = spectrogram.compute(signal);
    chunk.melBins = spectrogram.melBins();
    chunk.contentFrames = static_cast<int>(samples.size() / kHopSamples);
    chunk.framePeaks.assign(static_cast<std::size_t>(chunk.contentFrames), 0.0f);
    for (std::size_t i = 0; i < static_cast<std::size_t>(chunk.contentFrames) * kHopSamples; ++i) {
        float& peak = chunk.framePeaks[i / kHopSamples];
        peak = std::max(peak, std::abs(signal[i]));
    }
    return chunk;
}

float quietLevel(const std::vector<float>& framePeaks, double silenceLevel, double quietRatio) {
    std::vector<float> sounding;
    for (const float peak : framePeaks) {
        if (peak >= silenceLevel) {
            sounding.push_back(peak);
        }
    }
    if (sounding.empty()) {
        return static_cast<float>(silenceLevel);
    }
    const auto loud = sounding.begin() + static_cast<std::ptrdiff_t>(sounding.size() * 95 / 100);
    std::nth_element(sounding.begin(), loud, sounding.end());
    return std::max(static_cast<float>(silenceLevel), static_cast<float>(*loud * quietRatio));
}

void fitWordsToSound(std::vector<TranscribedWord>& words, const std::vector<float>& framePeaks,
                     float quiet) {
    const auto frames = static_cast<std::ptrdiff_t>(framePeaks.size());
    const auto frameAt = [&](double seconds) {
        return std::clamp<std::ptrdiff_t>(std::lround(seconds / kSecondsPerFrame), 0, frames);
    };
    const auto isQuiet = [&](std::ptrdiff_t f) {
        return framePeaks[static_cast<std::size_t>(f)] < quiet;
    };
    // Between two words, a pause (a quiet stretch of at least 60 ms) within 0.2 s of the
    // boundary is where the one ends and the other begins.
    constexpr std::ptrdiff_t kPause = 6;
    constexpr std::ptrdiff_t kReach = 20;
    for (std::size_t i = 1; i < words.size(); ++i) {
        TranscribedWord& before = words[i - 1];
        TranscribedWord& after = words[i];
        const std::ptrdiff_t boundary = frameAt(after.start);
        const std::ptrdiff_t from = std::max(frameAt(before.start), boundary - kReach);
        const std::ptrdiff_t to = std::min(frameAt(after.end), boundary + kReach);
        std::ptrdiff_t best = -1;
        std::ptrdiff_t bestEnd = -1;
        std::ptrdiff_t bestDistance = 0;
        for (std::ptrdiff_t f = from; f < to;) {
            if (!isQuiet(f)) {
                ++f;
                continue;
            }
            std::ptrdiff_t end = f;
            while (end < frames && isQuiet(end)) {
                ++end;
            }
            const std::ptrdiff_t distance =
                boundary < f ? f - boundary : std::max<std::ptrdiff_t>(0, boundary - end);
            if (end - f >= kPause && (best < 0 || distance < bestDistance)) {
                best = f;
                bestEnd = end;
                bestDistance = distance;
            }
            f = end;
        }
        if (best >= 0 && best > frameAt(before.start) && bestEnd < frameAt(after.end)) {
            before.end = best * kSecondsPerFrame;
            after.start = bestEnd * kSecondsPerFrame;
        }
    }
    // Each word's own quiet frames at its ends belong to the pauses around it.
    for (TranscribedWord& word : words) {
        std::ptrdiff_t first = frameAt(word.start);
        std::ptrdiff_t last = frameAt(word.end);  // one past the word's frames
        while (first < last && isQuiet(first)) {
            ++first;
        }
        if (first < last) {
            while (isQuiet(last - 1)) {
                --last;
            }
            word.start = first * kSecondsPerFrame;
            word.end = last * kSecondsPerFrame;
        }
    }
    keepWordsApart(words);
}

void keepWordsApart(std::vector<TranscribedWord>& words) {
    double previousEnd = -kSecondsPerFrame;
    for (TranscribedWord& word : words) {
        word.start = std::max(word.start, previousEnd);
        word.end = std::max(word.end, word.start + kSecondsPerFrame);
        previousEnd = word.end;
    }
}

std::vector<TranscribedWord> transcribe(PassageModel& model, const ModelConfig& config,
                                        const Tokenizer& tokenizer,
                                        const TranscriberSettings& settings,
                                        const ChunkFeatures& chunk,
                                        const std::atomic<bool>& cancelled) {
    const std::vector<float>& mel = chunk.mel;
    const int melBins = chunk.melBins;
    const int contentFrames = chunk.contentFrames;
    std::vector<TranscribedWord> transcript;
    const float quiet = quietLevel(chunk.framePeaks, settings.silenceLevel, settings.quietRatio);
    const int passageFrames = model.passageFrames();
    const int inputStride = passageFrames / model.audioPositions();
    const std::size_t totalFrames = mel.size() / static_cast<std::size_t>(std::max(1, melBins));
    const std::vector<int> prompt = promptFor(config, settings.language);
    // Sampling at higher temperatures is seeded, so the same audio gives the same text.
    std::mt19937 random(0);
    std::vector<float> passage(static_cast<std::size_t>(melBins) * passageFrames);
    double lastSpeech = 0;
    int seek = 0;
    while (seek < contentFrames && !cancelled.load()) {
        const double offset = seek * kSecondsPerFrame;
        const int frames = std::min(passageFrames, contentFrames - seek);
        // The passage's frames, padded to the encoder's width with zeros.
        std::fill(passage.begin(), passage.end(), 0.0f);
        for (int band = 0; band < melBins; ++band) {
            const float* from = mel.data() + static_cast<std::size_t>(band) * totalFrames + seek;
            std::copy(from, from + frames,
                      passage.begin() + static_cast<std::ptrdiff_t>(band) * passageFrames);
        }
        const auto peaks = chunk.framePeaks.begin() + seek;
        if (*std::max_element(peaks, peaks + frames) < settings.silenceLevel) {
            if (settings.onPassage) {
                settings.onPassage({offset, frames, {}, true});
            }
            seek += frames;
            continue;
        }
        model.encode(passage);
        const DecodedPassage decoded =
            decodeWithFallback(model, config, tokenizer, settings, prompt, random);
        const int previousSeek = seek;
        const bool noSpeech = decoded.noSpeechProbability > settings.noSpeechThreshold &&
                              !(decoded.averageLogProbability > settings.logProbabilityThreshold);
        if (settings.onPassage) {
            settings.onPassage({offset, frames, decoded, noSpeech});
        }
        if (noSpeech) {
            seek += frames;
            continue;
        }

        bool complete = false;
        int consumed = frames;
        std::vector<Stretch> stretches =
            stretchesOf(decoded.tokens, config, offset, frames, inputStride, complete, consumed);
        seek += consumed;
        timeStretchWords(model, config, tokenizer, settings, prompt, frames, offset, lastSpeech,
                         stretches);
        if (!complete) {
            const std::optional<double> end = lastEnd(stretches);
            if (end && *end > offset) {
                seek = static_cast<int>(std::lround(*end / kSecondsPerFrame));
            }
        }
        // A passage always moves on, however its times came out.
        if (seek <= previousSeek) {
            seek = previousSeek + frames;
        }
        for (const Stretch& stretch : stretches) {
            std::string text;
            for (const TimedWord& word : stretch.words) {
                text += word.text;
            }
            if (stretch.start == stretch.end || isBlank(text)) {
                continue;  // instantaneous, or nothing said
            }
            std::vector<TranscribedWord> words;
            for (const TimedWord& word : stretch.words) {
                words.push_back({validUtf8(word.text), word.start, word.end});
            }
            fitWordsToSound(words, chunk.framePeaks, quiet);
            transcript.insert(transcript.end(), words.begin(), words.end());
        }
    }
    keepWordsApart(transcript);
    return transcript;
}

}  // namespace engines::speech

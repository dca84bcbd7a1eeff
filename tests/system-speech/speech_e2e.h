// Running the built tessaloop-system-speech from end-to-end tests: the documents it
// prints, the Whisper model it is told to use, and the media made for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace system_speech_test {

using test_support::RunOptions;
using test_support::RunResult;

std::string toolPath();

// A document with the single key "error", as the tool prints it.
std::string errorDocument(const std::string& message);

// The model a run names in TESSALOOP_SPEECH_MODEL: the default model where recognition
// quality is tested, the smallest where only the path from audio to cues is.
enum class Model { tiny, base, small };
std::string hubName(Model model);
// The model's snapshot folder in the hub's download cache, found as the tool finds it;
// fails the calling test (with the way to fetch it) when the cache does not hold it.
std::string cachedModelFolder(Model model);

// The environment of a user whose locale is `lang` (none of the overriding variables set)
// and whose tool uses the model `model` names (a hub name or an absolute folder).
RunOptions userEnvironment(const std::string& lang = "en_US.UTF-8",
                           const std::string& model = hubName(Model::tiny));

// The tool run with `arguments`, not pinned: checks and documents that need no recognition.
RunResult speech(const std::vector<std::string>& arguments,
                 const RunOptions& options = userEnvironment());

// The tool transcribing `path`, on two of the processors this process may use (all of
// them when it may use two or fewer), as on the two-core machines it is built for.
RunResult transcribe(const std::string& path, const std::string& locale, Model model);
RunResult transcribe(const std::string& path, const std::string& locale, const RunOptions& options);

// The same, with the tool's address space limited to `addressSpaceBytes` (as `ulimit -v`
// does).
RunResult transcribeWithin(std::uint64_t addressSpaceBytes, const std::string& path,
                           const std::string& locale, const RunOptions& options);

// Runs a media command (sox, ffmpeg, espeak-ng) and fails the test if it fails.
void make(const std::vector<std::string>& argv);

// Sample frames of a sound file, by soxi.
std::int64_t sampleFrames(const std::string& path);

struct Word {
    std::string text;
    std::int64_t startMs, endMs;
    bool leadingSpace;
};
struct Cue {
    std::string id, text;
    std::int64_t startMs, endMs;
    std::vector<Word> words;
};

// The cues of a result document; fails the test (status, empty standard error, one
// line, exact keys) on anything else.
std::vector<Cue> cuesOf(const RunResult& result);

std::vector<std::string> wordTexts(const std::vector<Cue>& cues);
// The cue texts joined by single spaces.
std::string spokenText(const std::vector<Cue>& cues);

// Cues in order, numbered from 0, each inside the audio, none empty; words in order inside
// their cue, each lasting at least 1 ms unless it ends where its cue ends; each cue's text its
// words joined by `separator` (" " for English, "" for Chinese), and a word's leadingSpace true
// exactly when the separator is a space.
void expectWellFormed(const std::vector<Cue>& cues, std::int64_t durationMs,
                      const std::string& separator = " ");

// Every word lasts at least 1 ms. The cue builder may end a word where its cue ends even
// when that is where it starts; a recogniser that times words well never makes it do so.
void expectEveryWordLasts(const std::vector<Cue>& cues);

// A private folder for one test suite's media, removed with everything in it.
class MediaFolder {
  public:
    MediaFolder();
    ~MediaFolder();
    MediaFolder(const MediaFolder&) = delete;
    MediaFolder& operator=(const MediaFolder&) = delete;

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// The shared LibriVox recording `number` ("0870", "0880", "0890", "0920").
std::string librivox(const std::string& number);

}  // namespace system_speech_test

// The recogniser's answer from the timed words: the formatted text is the words one
// after the other, as the model spelled them (its spaces, capitals and punctuation),
// without the space that begins it; each word becomes one segment over its own text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engines/speech/decoding/transcriber.h"
#include "platform/speech/transcription.h"

namespace platform::speech {

using engines::speech::TranscribedWord;

// `respell` turns a word's text into the script the locale reads (identity if empty).
Transcription transcriptionOf(const std::vector<TranscribedWord>& words,
                              const std::function<std::string(const std::string&)>& respell = {});

}  // namespace platform::speech

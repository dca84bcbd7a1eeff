// Tokens back to text: byte-level spellings, special tokens, characters split over
// tokens, and the grouping of tokens into words.
#include "engines/speech/model/tokenizer.h"

#include <gtest/gtest.h>

#include "engines/speech/model/mapped_file.h"
#include "engines/speech/model/model_config.h"
#include "engines/speech/timing/word_split.h"
#include "tests/engines/speech/model_files.h"

namespace {

using engines::speech::byteSpelledBy;
using engines::speech::endsInsideCharacter;
using engines::speech::splitIntoWords;
using engines::speech::Tokenizer;
using engines::speech::validUtf8;

// A vocabulary in the byte-level spelling: "Ġ" is the space byte, "Ã©" the two bytes
// of "é", "æ" and "Ī" + "ĳ" the first byte and the last two of "我" (E6 88 91).
const char* kVocabulary = R"({"ĠHello": 0, "Ġworld": 1, ".": 2, "Ã©": 3, "æ": 4, "ĪĳĠ": 5,
    "Ġill": 6, "-": 7, "disposed": 8, "Ġthe": 9, ",": 10, "<|endoftext|>": 11})";
const char* kAdded = R"({"<|startoftranscript|>": 12, "<|en|>": 13, "<|0.00|>": 14})";

Tokenizer tokenizer() {
    return *Tokenizer::read(kVocabulary, kAdded, 15);
}

TEST(Tokenizer, SpellsBytesAndGivesSpecialTokensNoText) {
    const Tokenizer t = tokenizer();
    EXPECT_EQ(t.bytesOf(0), " Hello");
    EXPECT_EQ(t.bytesOf(3), "\xC3\xA9");
    EXPECT_EQ(t.bytesOf(4), "\xE6");
    EXPECT_EQ(t.bytesOf(5), "\x88\x91 ");
    for (const int special : {11, 12, 13, 14}) {
        EXPECT_TRUE(t.isSpecial(special)) << special;
        EXPECT_EQ(t.bytesOf(special), "") << special;
    }
    EXPECT_FALSE(t.isSpecial(0));
    EXPECT_EQ(t.bytesOf(15), "");  // outside the vocabulary
    EXPECT_EQ(t.bytesOf(-1), "");
    EXPECT_EQ(t.specialTokens().at("<|endoftext|>"), 11);
    EXPECT_EQ(t.specialTokens().at("<|0.00|>"), 14);
    const int tokens[] = {12, 13, 14, 0, 1, 2, 4, 5, 11};
    EXPECT_EQ(t.bytesOf(tokens), " Hello world.\xE6\x88\x91 ");
}

TEST(Tokenizer, RefusesMalformedFiles) {
    struct Case {
        const char* vocabulary;
        const char* added;
        int size;  // every id below it named, but for the fault the case shows
    };
    const Case cases[] = {
        {R"({"a": 0, "b": 0, "c": 1})", "{}", 2},  // an id twice
        {R"({"a": 0})", R"({"<|x|>": 0})", 1},     // an added id that the vocabulary has
        {R"({"a": 0, "b": 1})", "{}", 1},          // outside the vocabulary
        {R"({"a": 0, "b": -1})", "{}", 1},
        {R"({"a": "0"})", "{}", 1},
        {R"({"\u0100\u0200": 0})", "{}", 1},  // a character that spells no byte
        {"[]", "{}", 1},
        {R"({"a": 0})", "not json", 1},
        // An id named by neither file: a word the network may choose could not be spelled.
        {R"({"a": 0, "c": 2})", "{}", 3},
        {R"({"a": 0})", R"({"<|x|>": 2})", 3},
        // Not JSON, or not a flat object of integers.
        {R"({"a": 0, "a": 1})", "{}", 2},  // the repeated key keeps 1: id 0 is unnamed
        {R"({"a": 0.0})", "{}", 1},
        {R"({"a": 0e0})", "{}", 1},
        {R"({"a": 00})", "{}", 1},
        {R"({"a": [0]})", "{}", 1},
        {R"({"a": 0,})", "{}", 1},
        {R"({"a": 0} x)", "{}", 1},
        {R"({"a": 0)", "{}", 1},
        {R"({"a)", "{}", 1},
        {"{\"<|\xff|>\": 0}", "{}", 1},  // ill-formed UTF-8, even in a special token
        {"{\"a\tb\": 0}", "{}", 1},      // a raw control character
        {R"({"a\q": 0})", "{}", 1},
        {R"({"a": 99999999999999999999})", "{}", 1},
    };
    for (const auto& [vocabulary, added, size] : cases) {
        EXPECT_FALSE(Tokenizer::read(vocabulary, added, size)) << vocabulary << " " << added;
    }
    EXPECT_TRUE(Tokenizer::read(R"({"a": 0, "c": 2})", R"({"<|x|>": 1})", 3));
}

// The vocabulary in any JSON spelling of the same members reads alike: escapes, spaces and
// line breaks anywhere between the tokens of the file.
TEST(Tokenizer, ReadsAnySpellingOfTheVocabularyAlike) {
    const char* const spellings[] = {
        R"({"a":0,"\"":1,"\\":2,"<|x|>":3})",
        "\n{ \"a\" :\t0 ,\r\n  \"\\\"\": 1, \"\\\\\": 2,\"<|x|>\":3 }\n",
        R"({"\u0061": 0, "\u0022": 1, "\\": 2, "<|x|>": 3})",
        R"({"a": 0, "\"": 1, "\u005c": 2, "\u003c|x|>": 3})",
    };
    for (const char* vocabulary : spellings) {
        const auto t = Tokenizer::read(vocabulary, "{}", 4);
        ASSERT_TRUE(t) << vocabulary;
        EXPECT_EQ(t->bytesOf(0), "a") << vocabulary;
        EXPECT_EQ(t->bytesOf(1), "\"") << vocabulary;
        EXPECT_EQ(t->bytesOf(2), "\\") << vocabulary;
        EXPECT_TRUE(t->isSpecial(3)) << vocabulary;
        EXPECT_EQ(t->specialTokens().at("<|x|>"), 3) << vocabulary;
    }
    const auto slash = Tokenizer::read(R"({"\/": 0})", "{}", 1);
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->bytesOf(0), "/");
}

TEST(Tokenizer, ByteAlphabetCoversEveryByteOnce) {
    std::vector<int> spelledBy(256, 0);
    for (char32_t c = 0; c < 0x200; ++c) {
        if (const auto byte = byteSpelledBy(c)) {
            ++spelledBy[*byte];
        }
    }
    EXPECT_EQ(std::count(spelledBy.begin(), spelledBy.end(), 1), 256);
    EXPECT_EQ(byteSpelledBy(U'A'), 'A');
    EXPECT_EQ(byteSpelledBy(0x120), ' ');   // Ġ
    EXPECT_EQ(byteSpelledBy(0x10A), '\n');  // Ċ
    EXPECT_FALSE(byteSpelledBy(U' '));
}

TEST(Utf8, CutCharactersAndReplacement) {
    EXPECT_TRUE(endsInsideCharacter("a\xE6"));
    EXPECT_TRUE(endsInsideCharacter("a\xE6\x88"));
    EXPECT_FALSE(endsInsideCharacter("a\xE6\x88\x91"));
    EXPECT_FALSE(endsInsideCharacter("a\x88"));      // a stray continuation byte: no start
    EXPECT_FALSE(endsInsideCharacter("a\xE0\x80"));  // can never become a character
    EXPECT_TRUE(endsInsideCharacter("\xF0\x9F\x98"));
    EXPECT_EQ(validUtf8("a\xE6\x88\x91"), "a\xE6\x88\x91");
    EXPECT_EQ(validUtf8("a\xE6\x88z"), "a\xEF\xBF\xBDz");  // one replacement for the cut
    EXPECT_EQ(validUtf8("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(validUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

std::vector<std::string> wordTexts(const std::vector<int>& tokens, bool withoutSpaces) {
    std::vector<std::string> texts;
    for (const auto& word : splitIntoWords(tokenizer(), tokens, withoutSpaces)) {
        texts.push_back(word.text);
    }
    return texts;
}

TEST(WordSplit, SpacesPunctuationHyphensAndWholeCharacters) {
    using Words = std::vector<std::string>;
    // " Hello world. the ill-disposed," with the end of text.
    EXPECT_EQ(wordTexts({0, 1, 2, 9, 6, 7, 8, 10, 11}, false),
              (Words{" Hello", " world", ".", " the", " ill-disposed", ",", ""}));
    // A character split over two tokens stays whole; without spaces each character is
    // a word of its own.
    EXPECT_EQ(wordTexts({4, 5, 3}, true), (Words{"\xE6\x88\x91 ", "\xC3\xA9"}));
    EXPECT_EQ(wordTexts({4}, true), (Words{"\xE6"}));  // cut off at the end: kept as it is
    const auto words = splitIntoWords(tokenizer(), std::vector<int>{4, 5, 0}, false);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].tokens, (std::vector<int>{4, 5}));
    EXPECT_EQ(words[1].tokens, (std::vector<int>{0}));
}

TEST(Tokenizer, ReadsTheDownloadedModelsVocabulary) {
    SPEECH_MODEL_OR_SKIP(model, "openai/whisper-tiny");
    const auto vocabulary = engines::speech::readSmallFile(*model + "/vocab.json", 16 << 20);
    const auto added = engines::speech::readSmallFile(*model + "/added_tokens.json", 1 << 20);
    ASSERT_TRUE(vocabulary && added);
    const auto t = Tokenizer::read(*vocabulary, *added, 51865);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->specialTokens().at("<|endoftext|>"), 50257);
    EXPECT_EQ(t->specialTokens().at("<|notimestamps|>"), 50363);
    EXPECT_TRUE(t->isSpecial(50364));  // <|0.00|>
    // " Hello world.", "我们好", and "犇", whose bytes two tokens share.
    const int english[] = {2425, 1002, 13};
    EXPECT_EQ(t->bytesOf(english), " Hello world.");
    const int chinese[] = {15003, 2131};
    EXPECT_EQ(t->bytesOf(chinese), "我们好");
    const int split[] = {35276, 229};
    EXPECT_TRUE(endsInsideCharacter(t->bytesOf(35276)));
    EXPECT_EQ(t->bytesOf(split), "犇");
    const auto words = splitIntoWords(*t, split, true);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].text, "犇");
}

// The large-v3 family: 51866 tokens (one more language, "<|yue|>", moves every later
// special token up by one), 128 mel bands, and the generation configuration's own rules.
TEST(Tokenizer, ReadsTheLargeV3VocabularyAndConfiguration) {
    SPEECH_MODEL_OR_SKIP(model, "openai/whisper-large-v3-turbo");
    const auto vocabulary = engines::speech::readSmallFile(*model + "/vocab.json", 16 << 20);
    const auto added = engines::speech::readSmallFile(*model + "/added_tokens.json", 1 << 20);
    const auto config = engines::speech::readSmallFile(*model + "/config.json", 1 << 20);
    const auto generation =
        engines::speech::readSmallFile(*model + "/generation_config.json", 1 << 20);
    ASSERT_TRUE(vocabulary && added && config && generation);
    const auto t = Tokenizer::read(*vocabulary, *added, 51866);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->specialTokens().at("<|endoftext|>"), 50257);
    EXPECT_EQ(t->specialTokens().at("<|yue|>"), 50358);
    EXPECT_EQ(t->specialTokens().at("<|0.00|>"), 50365);
    EXPECT_TRUE(t->isSpecial(51865));  // <|30.00|>
    const int chinese[] = {15003, 2131};
    EXPECT_EQ(t->bytesOf(chinese), "我们好");

    const auto c = engines::speech::readModelConfig(*config, *generation, t->specialTokens());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->dimensions.melBins, 128);
    EXPECT_EQ(c->dimensions.vocabularySize, 51866);
    EXPECT_EQ(c->dimensions.textLayers, 4);
    EXPECT_EQ(c->special.transcribe, 50360);
    EXPECT_EQ(c->special.noTimestamps, 50364);
    EXPECT_EQ(c->special.timestampBegin, 50365);
    EXPECT_EQ(c->languages.at("yue"), 50358);
    EXPECT_EQ(c->languages.at("zh"), 50260);
    EXPECT_EQ(c->alignmentHeads.size(), 6u);
    EXPECT_EQ(c->alignmentHeads[0].layer, 2);
    EXPECT_EQ(c->alignmentHeads[0].head, 4);
}

}  // namespace

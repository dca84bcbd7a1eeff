#include "system-speech/cues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/unicode/utf16.h"

namespace {

using platform::speech::Transcription;
using platform::speech::TranscriptionSegment;
using platform::unicode::toUtf16;
using system_speech::Cue;
using system_speech::CueWord;
using system_speech::makeCues;

TranscriptionSegment segment(const std::string& substring, std::int64_t location,
                             std::int64_t length, double timestamp, double duration) {
    return TranscriptionSegment{toUtf16(substring), {location, length}, timestamp, duration};
}

// Segments laid out in `text` in order, each found after the previous one.
Transcription laidOut(const std::string& text,
                      const std::vector<std::tuple<std::string, double, double>>& words) {
    Transcription transcription{toUtf16(text), {}};
    std::size_t from = 0;
    for (const auto& [word, timestamp, duration] : words) {
        const std::u16string needle = toUtf16(word);
        const std::size_t at = transcription.formattedString.find(needle, from);
        EXPECT_NE(at, std::u16string::npos) << word;
        transcription.segments.push_back(segment(word, static_cast<std::int64_t>(at),
                                                 static_cast<std::int64_t>(needle.size()),
                                                 timestamp, duration));
        from = at + needle.size();
    }
    return transcription;
}

std::vector<std::string> cueTexts(const std::vector<Cue>& cues) {
    std::vector<std::string> texts;
    for (const Cue& cue : cues) {
        texts.push_back(cue.text);
    }
    return texts;
}

void expectWord(const CueWord& word, const std::string& text, std::int64_t startMs,
                std::int64_t endMs, bool leadingSpace) {
    EXPECT_EQ(word.text, text);
    EXPECT_EQ(word.startMs, startMs) << text;
    EXPECT_EQ(word.endMs, endMs) << text;
    EXPECT_EQ(word.leadingSpace, leadingSpace) << text;
}

TEST(MakeCues, WorkedExample) {
    const Transcription transcription{
        toUtf16("Hello world. How are you?"),
        {segment("Hello", 0, 5, 0.00, 0.40), segment("world.", 6, 6, 0.45, 0.50),
         segment("How", 13, 3, 1.80, 0.30), segment("are", 17, 3, 2.15, 0.20),
         segment("you?", 21, 4, 2.40, 0.35)}};
    const std::vector<Cue> cues = makeCues(transcription, 2.9);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].id, "system-0");
    EXPECT_EQ(cues[0].startMs, 0);
    EXPECT_EQ(cues[0].endMs, 950);
    EXPECT_EQ(cues[0].text, "Hello world.");
    ASSERT_EQ(cues[0].words.size(), 2u);
    expectWord(cues[0].words[0], "Hello", 0, 400, false);
    expectWord(cues[0].words[1], "world.", 450, 950, true);
    EXPECT_EQ(cues[1].id, "system-1");
    EXPECT_EQ(cues[1].startMs, 1800);
    EXPECT_EQ(cues[1].endMs, 2750);
    EXPECT_EQ(cues[1].text, "How are you?");
    ASSERT_EQ(cues[1].words.size(), 3u);
    expectWord(cues[1].words[0], "How", 1800, 2100, false);
    expectWord(cues[1].words[1], "are", 2150, 2350, true);
    expectWord(cues[1].words[2], "you?", 2400, 2750, true);

    const std::optional<std::string> written =
        common::json::write(common::json::Object{{"cues", system_speech::cueRecords(cues)}});
    ASSERT_TRUE(written);
    EXPECT_EQ(*written,
              R"({"cues":[{"endMs":950,"id":"system-0","startMs":0,"text":"Hello world.","words":[)"
              R"({"endMs":400,"leadingSpace":false,"startMs":0,"text":"Hello"},)"
              R"({"endMs":950,"leadingSpace":true,"startMs":450,"text":"world."}]},)"
              R"({"endMs":2750,"id":"system-1","startMs":1800,"text":"How are you?","words":[)"
              R"({"endMs":2100,"leadingSpace":false,"startMs":1800,"text":"How"},)"
              R"({"endMs":2350,"leadingSpace":true,"startMs":2150,"text":"are"},)"
              R"({"endMs":2750,"leadingSpace":true,"startMs":2400,"text":"you?"}]}]})");
}

TEST(MakeCues, NoSegmentsGiveNoCues) {
    EXPECT_TRUE(makeCues(Transcription{toUtf16("text without segments"), {}}, 5.0).empty());
}

// Where groups split: each case lists segments (text, start, duration) and the cue texts.
struct GroupingCase {
    const char* name;
    std::string text;
    std::vector<std::tuple<std::string, double, double>> words;
    std::vector<std::string> cues;
};

void PrintTo(const GroupingCase& c, std::ostream* os) {
    *os << c.name;
}

class Grouping : public testing::TestWithParam<GroupingCase> {};

TEST_P(Grouping, SplitsWhereTheLimitsSay) {
    const GroupingCase& c = GetParam();
    const std::vector<Cue> cues = makeCues(laidOut(c.text, c.words), 60.0);
    EXPECT_EQ(cueTexts(cues), c.cues);
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_EQ(cues[i].id, "system-" + std::to_string(i));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Grouping,
    testing::Values(
        // Eight four-character segments make 32 characters: the ninth starts a cue.
        GroupingCase{"thirtyTwoCharacters",
                     "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii",
                     {{"aaaa", 0.0, 0.5},
                      {"bbbb", 0.5, 0.5},
                      {"cccc", 1.0, 0.5},
                      {"dddd", 1.5, 0.5},
                      {"eeee", 2.0, 0.5},
                      {"ffff", 2.5, 0.5},
                      {"gggg", 3.0, 0.5},
                      {"hhhh", 3.5, 0.5},
                      {"iiii", 4.0, 0.5}},
                     {"aaaa bbbb cccc dddd eeee ffff gggg hhhh", "iiii"}},
        // 31 characters do not split; the segment reaching 32 stays in its group.
        GroupingCase{"segmentReachingThirtyTwoStays",
                     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbbbbbbbbb c",
                     {{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0.0, 0.5},
                      {"bbbbbbbbbb", 0.5, 0.5},
                      {"c", 1.0, 0.5}},
                     {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbbbbbbbbb", "c"}},
        // Characters are grapheme clusters: five family emoji (35 scalars, 55 UTF-16 code
        // units) count as five; 32 accented letters (64 code units) count as 32.
        GroupingCase{"graphemeClustersBelowLimit",
                     "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466\U0001F468\u200D"
                     "\U0001F469\u200D\U0001F467\u200D\U0001F466\U0001F468\u200D\U0001F469\u200D"
                     "\U0001F467\u200D\U0001F466\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D"
                     "\U0001F466\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466 x",
                     {{"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466\U0001F468\u200D"
                       "\U0001F469\u200D\U0001F467\u200D\U0001F466\U0001F468\u200D\U0001F469\u200D"
                       "\U0001F467\u200D\U0001F466\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D"
                       "\U0001F466\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466",
                       0.0, 0.5},
                      {"x", 0.5, 0.5}},
                     {"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466\U0001F468\u200D"
                      "\U0001F469\u200D\U0001F467\u200D\U0001F466\U0001F468\u200D\U0001F469\u200D"
                      "\U0001F467\u200D\U0001F466\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D"
                      "\U0001F466\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466 x"}},
        GroupingCase{
            "graphemeClustersAtLimit",
            "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e"
            "\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e"
            "\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301 x",
            {{"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"
              "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"
              "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301",
              0.0, 0.5},
             {"x", 0.5, 0.5}},
            {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e"
             "\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e"
             "\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301",
             "x"}},
        // A pause of exactly 0.65 s does not split; 0.7 s does.
        GroupingCase{
            "pauseAtThreshold", "one two", {{"one", 1.0, 0.35}, {"two", 2.0, 0.3}}, {"one two"}},
        GroupingCase{"pauseOverThreshold",
                     "one two",
                     {{"one", 1.0, 0.35}, {"two", 2.05, 0.3}},
                     {"one", "two"}},
        // A span of exactly 7.0 s between segment starts joins; 7.5 s splits.
        GroupingCase{"spanAtLimit",
                     "a b c d e f g h",
                     {{"a", 0.0, 0.9},
                      {"b", 1.0, 0.9},
                      {"c", 2.0, 0.9},
                      {"d", 3.0, 0.9},
                      {"e", 4.0, 0.9},
                      {"f", 5.0, 0.9},
                      {"g", 6.0, 0.9},
                      {"h", 7.0, 0.9}},
                     {"a b c d e f g h"}},
        GroupingCase{"spanOverLimit",
                     "a b c d e f g h",
                     {{"a", 0.0, 0.9},
                      {"b", 1.0, 0.9},
                      {"c", 2.0, 0.9},
                      {"d", 3.0, 0.9},
                      {"e", 4.0, 0.9},
                      {"f", 5.0, 0.9},
                      {"g", 6.0, 0.9},
                      {"h", 7.5, 0.9}},
                     {"a b c d e f g", "h"}},
        // Punctuation never splits.
        GroupingCase{"punctuationDoesNotSplit",
                     "Yes. No! Maybe?",
                     {{"Yes.", 0.0, 0.3}, {"No!", 0.4, 0.3}, {"Maybe?", 0.8, 0.3}},
                     {"Yes. No! Maybe?"}}),
    [](const testing::TestParamInfo<GroupingCase>& info) { return info.param.name; });

TEST(MakeCues, CueEndIsClampedToTheAudio) {
    const auto cues = makeCues(laidOut("late end", {{"late", 9.5, 0.3}, {"end", 9.9, 0.3}}), 10.0);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].endMs, 10000);
    expectWord(cues[0].words[0], "late", 9500, 9800, false);
    expectWord(cues[0].words[1], "end", 9900, 10000, true);
}

TEST(MakeCues, CueStartingAfterTheAudioLastsOneMillisecond) {
    const auto cues = makeCues(laidOut("after", {{"after", 10.1, 0.4}}), 10.0);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].startMs, 10100);
    EXPECT_EQ(cues[0].endMs, 10101);
    expectWord(cues[0].words[0], "after", 10100, 10101, false);
}

TEST(MakeCues, ZeroDurationGetsTheOneMillisecondFloor) {
    const auto cues = makeCues(laidOut("blip", {{"blip", 0.5, 0.0}}), 10.0);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].endMs, 501);
    expectWord(cues[0].words[0], "blip", 500, 501, false);
}

TEST(MakeCues, WordsAreClampedToTheirCue) {
    // The last word starts after the cue's end (the audio ends at 9.1 s) and keeps its
    // start; the second lies before the cue's start and gets the cue's start.
    const auto cues =
        makeCues(laidOut("a c b", {{"a", 9.0, 0.2}, {"c", 8.5, 0.2}, {"b", 9.2, 0.5}}), 9.1);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].startMs, 9000);
    EXPECT_EQ(cues[0].endMs, 9100);
    expectWord(cues[0].words[0], "a", 9000, 9100, false);
    expectWord(cues[0].words[1], "c", 9000, 9001, true);
    expectWord(cues[0].words[2], "b", 9200, 9100, true);
}

TEST(MakeCues, NegativeStartGivesZero) {
    const auto cues = makeCues(laidOut("early", {{"early", -0.3, 0.5}}), 10.0);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].startMs, 0);
    EXPECT_EQ(cues[0].endMs, 200);
    expectWord(cues[0].words[0], "early", 0, 200, false);
}

TEST(MakeCues, MillisecondsRoundHalfAwayFromZeroOnTheSum) {
    EXPECT_EQ(system_speech::ms(0.0625), 63);  // 62.5 ms exactly
    EXPECT_EQ(system_speech::ms(-0.0625), -63);
    EXPECT_EQ(system_speech::ms(0.1875), 188);
    EXPECT_EQ(system_speech::ms(1.2344), 1234);
    // 0.4 ms + 1.4 ms: the sum rounds to 2 ms, the rounded parts would give 1 ms.
    const auto cues = makeCues(laidOut("x", {{"x", 0.0004, 0.0014}}), 1.0);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].endMs, 2);
    EXPECT_EQ(cues[0].words[0].endMs, 2);
}

TEST(MakeCues, LeadingSpaceFollowsWhitespaceBetweenWords) {
    const auto chinese =
        makeCues(laidOut("你好世界。", {{"你好", 0.0, 0.4}, {"世界", 0.5, 0.4}}), 5.0);
    ASSERT_EQ(chinese.size(), 1u);
    EXPECT_EQ(chinese[0].text, "你好世界。");
    expectWord(chinese[0].words[0], "你好", 0, 400, false);
    expectWord(chinese[0].words[1], "世界。", 500, 900, false);

    // A no-break space and a line feed are White_Space; a zero-width space is not.
    const auto mixed = makeCues(
        laidOut(
            "a\u00A0b\nc\u200Bd e",
            {{"a", 0.0, 0.1}, {"b", 0.2, 0.1}, {"c", 0.4, 0.1}, {"d", 0.6, 0.1}, {"e", 0.8, 0.1}}),
        5.0);
    ASSERT_EQ(mixed.size(), 1u);
    std::vector<bool> spaces;
    for (const CueWord& word : mixed[0].words) {
        spaces.push_back(word.leadingSpace);
    }
    EXPECT_EQ(spaces, (std::vector<bool>{false, true, true, false, true}));
    EXPECT_EQ(mixed[0].words[2].text, "c\u200B");
}

TEST(MakeCues, EmptySpanFallsBackToSubstrings) {
    // The second group's first segment lies before the first group's in the text.
    Transcription transcription{toUtf16("zero one two"),
                                {segment("one", 5, 3, 0.0, 0.3), segment("two", 9, 3, 0.4, 0.3),
                                 segment("zero", 0, 4, 2.0, 0.3)}};
    const auto cues = makeCues(transcription, 5.0);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].text, "");
    expectWord(cues[0].words[0], "one", 0, 300, false);
    expectWord(cues[0].words[1], "two", 400, 700, true);
    // The last cue runs from its first segment to the end of the text.
    EXPECT_EQ(cues[1].text, "zero one two");
    EXPECT_EQ(cues[1].words[0].text, "zero one two");
}

TEST(MakeCues, WhitespaceOnlySpanKeepsTheSubstringUntrimmed) {
    Transcription transcription{toUtf16("a    b"),
                                {segment("a", 0, 1, 0.0, 0.1), segment(" x ", 1, 3, 0.2, 0.1),
                                 segment("b", 5, 1, 0.4, 0.1)}};
    const auto cues = makeCues(transcription, 5.0);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].words[1].text, " x ");
    EXPECT_EQ(cues[0].words[1].leadingSpace, false);
    EXPECT_EQ(cues[0].words[2].leadingSpace, true);
}

TEST(MakeCues, TextAfterTheLastSegmentEndsTheLastCueAndWord) {
    const auto cues = makeCues(
        laidOut("  Hello world.\u3000\n", {{"Hello", 0.0, 0.3}, {"world", 0.4, 0.3}}), 5.0);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].text, "Hello world.");
    EXPECT_EQ(cues[0].words[1].text, "world.");
}

TEST(MakeCues, RangesPastTheTextAreClamped) {
    Transcription transcription{toUtf16("short"),
                                {segment("short", 0, 5, 0.0, 0.3), segment("gone", 40, 4, 0.4, 0.3),
                                 segment("far", 90, 3, 2.0, 0.3)}};
    const auto cues = makeCues(transcription, 5.0);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].text, "short");
    EXPECT_EQ(cues[0].words[1].text, "gone");
    EXPECT_EQ(cues[1].text, "");
    EXPECT_EQ(cues[1].words[0].text, "far");
}

}  // namespace

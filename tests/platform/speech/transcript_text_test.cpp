// The recogniser's answer from timed words: the formatted text and one segment per word,
// in UTF-16 code units.
#include "platform/speech/transcript_text.h"

#include <gtest/gtest.h>

#include "platform/unicode/chinese_script.h"

namespace {

using engines::speech::TranscribedWord;
using platform::speech::transcriptionOf;

TEST(TranscriptText, WordsKeepTheirSpacingAndPunctuation) {
    const auto t = transcriptionOf(
        {{" Hello,", 0.0, 0.4}, {" world.", 0.45, 0.9}, {"   ", 1.0, 1.1}, {" 😀ok", 1.2, 1.5}});
    EXPECT_EQ(t.formattedString, u"Hello, world. 😀ok");
    ASSERT_EQ(t.segments.size(), 3u);  // the blank word is no segment
    EXPECT_EQ(t.segments[0].substring, u"Hello,");
    EXPECT_EQ(t.segments[0].substringRange.location, 0);
    EXPECT_EQ(t.segments[0].substringRange.length, 6);
    EXPECT_EQ(t.segments[1].substringRange.location, 7);
    EXPECT_DOUBLE_EQ(t.segments[1].timestamp, 0.45);
    EXPECT_DOUBLE_EQ(t.segments[1].duration, 0.45);
    // An emoji outside the basic plane takes two code units.
    EXPECT_EQ(t.segments[2].substringRange.location, 14);
    EXPECT_EQ(t.segments[2].substringRange.length, 4);
}

TEST(TranscriptText, ChineseWordsInTheLocalesScript) {
    const platform::unicode::ChineseScriptConverter simplified(
        platform::unicode::ChineseScript::simplified);
    const auto t = transcriptionOf(
        {{"我們", 0.0, 0.4}, {"見面,", 0.4, 0.9}, {"好嗎?", 1.0, 1.4}, {" OK,", 1.5, 1.8}},
        [&](const std::string& text) { return simplified.convert(text); });
    EXPECT_EQ(t.formattedString, u"我们见面，好吗？ OK,");
    ASSERT_EQ(t.segments.size(), 4u);
    EXPECT_EQ(t.segments[1].substring, u"见面，");
    EXPECT_EQ(t.segments[1].substringRange.location, 2);
    EXPECT_EQ(t.segments[3].substringRange.location, 9);  // Latin text keeps its comma
    const platform::unicode::ChineseScriptConverter traditional(
        platform::unicode::ChineseScript::traditional);
    EXPECT_EQ(traditional.convert("我们见面"), "我們見面");
}

TEST(TranscriptText, NoWordsNoText) {
    const auto t = transcriptionOf({});
    EXPECT_TRUE(t.formattedString.empty());
    EXPECT_TRUE(t.segments.empty());
}

}  // namespace

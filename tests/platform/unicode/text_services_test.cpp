// The Unicode services behind cue building: grapheme clusters, White_Space and trimming.
#include <gtest/gtest.h>

#include "platform/unicode/graphemes.h"
#include "platform/unicode/utf16.h"
#include "platform/unicode/white_space.h"

namespace {

using platform::unicode::containsWhiteSpaceCharacter;
using platform::unicode::graphemeClusterCount;
using platform::unicode::toUtf16;
using platform::unicode::toUtf8;
using platform::unicode::trimmedWhitespaceAndNewlines;

TEST(GraphemeClusters, CountsUserPerceivedCharacters) {
    EXPECT_EQ(graphemeClusterCount(u""), 0u);
    EXPECT_EQ(graphemeClusterCount(toUtf16("abc")), 3u);
    EXPECT_EQ(graphemeClusterCount(toUtf16("e\u0301")), 1u);
    EXPECT_EQ(graphemeClusterCount(toUtf16("\r\n")), 1u);
    EXPECT_EQ(graphemeClusterCount(toUtf16("\U0001F468\u200D\U0001F469\u200D\U0001F467")), 1u);
    EXPECT_EQ(graphemeClusterCount(toUtf16("\U0001F1E8\U0001F1F3\U0001F1FA\U0001F1F8")), 2u);
    EXPECT_EQ(graphemeClusterCount(toUtf16("한국어")), 3u);
    EXPECT_EQ(graphemeClusterCount(toUtf16("\u1100\u1161\u11A8")), 1u);  // conjoining jamo
}

TEST(WhiteSpace, LooksAtTheFirstScalarOfEachCharacter) {
    EXPECT_FALSE(containsWhiteSpaceCharacter(u""));
    EXPECT_FALSE(containsWhiteSpaceCharacter(toUtf16(",.-")));
    EXPECT_FALSE(containsWhiteSpaceCharacter(toUtf16("\u200B")));  // zero-width space
    EXPECT_TRUE(containsWhiteSpaceCharacter(toUtf16(", ")));
    EXPECT_TRUE(containsWhiteSpaceCharacter(toUtf16("\n")));
    EXPECT_TRUE(containsWhiteSpaceCharacter(toUtf16("\u00A0")));
    EXPECT_TRUE(containsWhiteSpaceCharacter(toUtf16("\u3000")));
    EXPECT_TRUE(containsWhiteSpaceCharacter(toUtf16("\u2029")));
    EXPECT_TRUE(containsWhiteSpaceCharacter(toUtf16(" \u0301")));  // space with a mark
}

TEST(Trimming, RemovesTheWhitespaceAndNewlineSetAtBothEnds) {
    const auto trimmed = [](const std::string& text) {
        return toUtf8(trimmedWhitespaceAndNewlines(toUtf16(text)));
    };
    EXPECT_EQ(trimmed(""), "");
    EXPECT_EQ(trimmed(" \t\n\v\f\r\u0085\u00A0\u2028\u2029\u3000"), "");
    EXPECT_EQ(trimmed("  a  b \n"), "a  b");
    EXPECT_EQ(trimmed("\u200Bword\u200B"), "\u200Bword\u200B");  // not in the set
    EXPECT_EQ(trimmed("\u00A0\U0001F600\u00A0"), "\U0001F600");
}

}  // namespace

#include "platform/unicode/normalization.h"

#include <gtest/gtest.h>

namespace {

using platform::unicode::canonicallyEqual;
using platform::unicode::toNfc;

TEST(CanonicalEquivalence, EqualsAcrossCompositionButNotAcrossCompatibility) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"Caf\xC3\xA9", "Cafe\xCC\x81", true},  // é precomposed / e + acute
        {"\xE2\x84\xAB", "\xC3\x85", true},     // ANGSTROM SIGN / Å
        {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", true},  // 한 / conjoining jamo
        {"q\xCC\xA3\xCC\x87", "q\xCC\x87\xCC\xA3", true},  // combining marks reordered
        {"\xEF\xAC\x81", "fi", false},                     // ligature fi: compatibility only
        {"Editor", "editor", false},
        {"", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

TEST(CanonicalEquivalence, NfcComposesAndReplacesMalformedBytes) {
    EXPECT_EQ(toNfc("Cafe\xCC\x81"), "Caf\xC3\xA9");
    EXPECT_EQ(toNfc("a\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace

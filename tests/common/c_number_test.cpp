#include <cmath>

#include <gtest/gtest.h>

#include "common/c_number.h"

namespace {

TEST(CNumber, AcceptsTheWholeCLocaleGrammar) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {{"300", 300}, {"-5", -5}, {"+2.5", 2.5},  {"1e3", 1000},  {"0x1p10", 1024},
                 {".5", 0.5},  {"5.", 5},  {"1E-2", 0.01}, {"0X1.8P1", 3}, {"20000", 20000}};
    for (const auto& c : cases) {
        auto v = common::parseCNumber(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(*v, c.value) << c.text;
    }
    for (const char* words : {"inf", "-INFINITY", "Infinity"}) {
        auto v = common::parseCNumber(words);
        ASSERT_TRUE(v) << words;
        EXPECT_TRUE(std::isinf(*v));
    }
    for (const char* words : {"nan", "NAN", "nan(123)"}) {
        auto v = common::parseCNumber(words);
        ASSERT_TRUE(v) << words;
        EXPECT_TRUE(std::isnan(*v));
    }
}

TEST(CNumber, RejectsEverythingElse) {
    for (const char* text :
         {"", " 5", "\t5", "\n5", "5 ", "500ms", "abc", "1,5", "--5", "0x", "e5"}) {
        EXPECT_FALSE(common::parseCNumber(text)) << '"' << text << '"';
    }
}

}  // namespace

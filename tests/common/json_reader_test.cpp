#include <string>

#include <gtest/gtest.h>

#include "common/json.h"

namespace common {
namespace {

TEST(JsonReader, DocumentReaderNeedsObjectOrArrayAtTopLevel) {
    EXPECT_TRUE(json::readDocument(R"({"deviceId":"A","outputPath":"\/tmp\/x.mp4"})"));
    EXPECT_TRUE(json::readDocument(" [1, 2.5, \"x\", true, {}]\n"));
    for (const char* scalar : {"1", "\"text\"", "true", "null", ""}) {
        EXPECT_FALSE(json::readDocument(scalar)) << scalar;
    }
    EXPECT_TRUE(json::readRecord("42"));
}

TEST(JsonReader, ReadsValuesAndEscapes) {
    auto v = json::readDocument(R"({"a":"x\/y\u00e9\ud83d\ude00","n":-12,"d":0.5,"big":1e300})");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->find("a")->asString(), "x/y\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(*v->find("n")->asInteger(), -12);
    EXPECT_EQ(*v->find("d")->asDouble(), 0.5);
    EXPECT_EQ(*v->find("big")->asDouble(), 1e300);
    // Integers beyond 64 bits become doubles rather than failing.
    auto huge = json::readDocument("[123456789012345678901234567890]");
    ASSERT_TRUE(huge);
    EXPECT_TRUE((*huge->asArray())[0].isDouble());
}

TEST(JsonReader, RecordReaderTreatsNullMembersAsAbsent) {
    auto v = json::readRecord(R"({"windowId":5,"ownerPid":null})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("ownerPid"), nullptr);
    EXPECT_EQ(*v->find("windowId")->asInteger(), 5);
    // A later null replaces an earlier value: the member is absent.
    auto repeated = json::readRecord(R"({"ownerPid":7,"ownerPid":null})");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->find("ownerPid"), nullptr);
}

TEST(JsonReader, BothReadersAcceptNullWhereverJsonHasIt) {
    struct Case {
        const char* text;
        const char* document;  // as readDocument gives it back, written sorted
        const char* record;    // as readRecord gives it back
    };
    const Case cases[] = {
        {R"({"a":1,"extra":null})", R"({"a":1,"extra":null})", R"({"a":1})"},
        {R"({"extra":[null]})", R"({"extra":[null]})", R"({"extra":[null]})"},
        {R"({"extra":{"nested":[1,null]}})", R"({"extra":{"nested":[1,null]}})",
         R"({"extra":{"nested":[1,null]}})"},
        {R"({"extra":{"inner":null,"k":true}})", R"({"extra":{"inner":null,"k":true}})",
         R"({"extra":{"k":true}})"},
        {"[null]", "[null]", "[null]"},
        {" [ null , [null,{\"x\":null}] ] ", R"([null,[null,{"x":null}]])", R"([null,[null,{}]])"},
    };
    for (const Case& c : cases) {
        const auto document = json::readDocument(c.text);
        ASSERT_TRUE(document) << c.text;
        EXPECT_EQ(json::write(*document), c.document) << c.text;
        const auto record = json::readRecord(c.text);
        ASSERT_TRUE(record) << c.text;
        EXPECT_EQ(json::write(*record), c.record) << c.text;
    }
    // A null member is kept as a null value by the document reader.
    const auto document = json::readDocument(R"({"extra":null})");
    ASSERT_TRUE(document && document->find("extra"));
    EXPECT_TRUE(document->find("extra")->isNull());
    EXPECT_FALSE(document->find("extra")->isObject());
    // At the top level null is a value for the record reader only.
    const auto record = json::readRecord(" null ");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->isNull());
    EXPECT_FALSE(json::readDocument("null"));
    for (const char* text : {"[nul]", "[NULL]", "[null,]", "{\"a\":nulll}", "[null null]"}) {
        EXPECT_FALSE(json::readDocument(text)) << text;
        EXPECT_FALSE(json::readRecord(text)) << text;
    }
}

TEST(JsonReader, MalformedInputFailsCleanly) {
    const char* cases[] = {
        "{",
        "[1,]",
        "{\"a\":}",
        "{\"a\" 1}",
        "[01]",
        "[1.]",
        "[.5]",
        "[1e]",
        "[+1]",
        "[\"\\x\"]",
        "[\"\\u12\"]",
        "[\"\\ud800\"]",
        "[\"\\udc00\"]",
        "[\"a\nb\"]",
        "[1] x",
        "[1e999]",
        "[-1e999]",
        "[NaN]",
        "[Infinity]",
        "[tru]",
        "{\"a\":1,}",
        "[\"\xff\"]",
        "[\"\xc0\xaf\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xe4\xb8\"]",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(json::readDocument(text)) << text;
        EXPECT_FALSE(json::readRecord(text)) << text;
    }
}

TEST(JsonReader, NestingIsBounded) {
    const std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
    EXPECT_TRUE(json::readDocument(ok));
    const std::string deep(1'000'000, '[');
    EXPECT_FALSE(json::readDocument(deep));
    const std::string deepClosed =
        std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
    EXPECT_FALSE(json::readDocument(deepClosed));
    std::string objects;
    for (int i = 0; i < 100000; ++i) {
        objects += "{\"a\":";
    }
    EXPECT_FALSE(json::readRecord(objects));
}

}  // namespace
}  // namespace common

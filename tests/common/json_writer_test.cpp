#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/json.h"

namespace common {
namespace {

std::string written(const json::Value& v) {
    auto text = json::write(v);
    EXPECT_TRUE(text.has_value());
    return text.value_or("<failed>");
}

TEST(JsonWriter, EscapesSlashQuoteBackslashAndControlCharacters) {
    EXPECT_EQ(written(json::Array{"a/b"}), R"(["a\/b"])");
    EXPECT_EQ(written(json::Array{"say \"hi\"\\"}), R"(["say \"hi\"\\"])");
    EXPECT_EQ(written(json::Array{std::string("\0\x01\x1f", 3)}), R"(["\u0000\u0001\u001f"])");
    EXPECT_EQ(written(json::Array{"\b\f\n\r\t"}), R"(["\b\f\n\r\t"])");
    // DEL and everything from U+0080 on pass through as UTF-8.
    EXPECT_EQ(written(json::Array{"\x7f caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"}),
              "[\"\x7f caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"]");
}

TEST(JsonWriter, SortsKeysByByteAtEveryDepth) {
    json::Object inner{{"b", 1}, {"B", 2}, {"a", 3}};
    json::Object outer{{"devices", json::Array{inner}},
                       {"cameraAccess", "authorized"},
                       {"\xc3\xa9", true},
                       {"z", json::Object{{"y", false}, {"x", inner}}}};
    EXPECT_EQ(written(outer),
              "{\"cameraAccess\":\"authorized\",\"devices\":[{\"B\":2,\"a\":3,\"b\":1}],"
              "\"z\":{\"x\":{\"B\":2,\"a\":3,\"b\":1},\"y\":false},\"\xc3\xa9\":true}");
}

TEST(JsonWriter, EmptyContainersAndAbsentOptionals) {
    EXPECT_EQ(written(json::Object{}), "{}");
    EXPECT_EQ(written(json::Array{}), "[]");
    EXPECT_EQ(written(json::Object{{"a", json::Object{}}, {"b", json::Array{}}}),
              R"({"a":{},"b":[]})");
    // An optional that is absent is simply not put in the map: no null appears.
    std::optional<int> ownerPid;
    json::Object response{{"ok", false}};
    if (ownerPid) {
        response["ownerPid"] = *ownerPid;
    }
    EXPECT_EQ(written(response), R"({"ok":false})");
    // A null that was read (inside a key the tools ignore) writes back as null.
    EXPECT_EQ(written(json::Array{nullptr, json::Object{{"n", nullptr}}}), R"([null,{"n":null}])");
}

TEST(JsonWriter, NumbersAreCompactAndDoublesRoundTrip) {
    EXPECT_EQ(written(json::Array{0, -1, std::int64_t{9223372036854775807LL}, true, false}),
              "[0,-1,9223372036854775807,true,false]");
    const double cases[] = {0.1, 1.0 / 3.0, 1e300, -2.5e-308, 5e-324, 123456789.125, -0.0};
    for (double d : cases) {
        auto text = written(json::Array{d});
        auto back = json::readDocument(text);
        ASSERT_TRUE(back) << text;
        auto value = (*back->asArray())[0].numberAsDouble();
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(std::signbit(*value), std::signbit(d)) << text;
        EXPECT_EQ(*value, d) << text;
    }
    EXPECT_EQ(written(json::Array{0.1}), "[0.1]");
}

TEST(JsonWriter, NonFiniteDoublesAndInvalidUtf8FailTheWrite) {
    for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(json::write(json::Object{{"deep", json::Array{1, d}}}));
    }
    EXPECT_FALSE(json::write(json::Array{"\xff"}));
    EXPECT_FALSE(json::write(json::Object{{"\xc3", 1}}));
}

}  // namespace
}  // namespace common

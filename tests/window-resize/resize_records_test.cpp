#include "window-resize/resize_records.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "common/json.h"

namespace window_resize {
namespace {

const std::string kBounds = R"({"x":1,"y":2,"width":300.5,"height":400})";

// Concatenation through one buffer (GCC 12 misreports chains of operator+ on strings).
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) {
        out.append(part);
    }
    return out;
}

std::string request(const std::string& extra, const std::string& windowId = "7") {
    return cat({R"({"windowId":)", windowId, R"(,"expected":)", kBounds, R"(,"target":)", kBounds,
                extra, "}"});
}

TEST(ResizeRequestDecoding, RequiredFieldsOnlyLeaveTheOptionalOnesAbsent) {
    for (const std::string& text :
         {request(""), request(R"(,"ownerPid":null,"windowTitle":null)")}) {
        SCOPED_TRACE(text);
        const auto decoded = decodeResizeRequest(text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->windowId, 7u);
        EXPECT_EQ(decoded->expected, (Bounds{1, 2, 300.5, 400}));
        EXPECT_EQ(decoded->target, (Bounds{1, 2, 300.5, 400}));
        EXPECT_FALSE(decoded->ownerPid);
        EXPECT_FALSE(decoded->windowTitle);
    }
}

TEST(ResizeRequestDecoding, ReadsTheOptionalFieldsAndIgnoresUnknownKeys) {
    const auto decoded = decodeResizeRequest(
        R"({"windowId":4294967295,"extra":[1,{"a":null}],"ownerPid":-2147483648,)"
        R"("windowTitle":"a/b é","expected":{"x":-5,"y":0,"width":1e2,"height":2,"z":"?"},)"
        R"("target":{"height":4,"width":3,"y":2,"x":1}})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->windowId, 4294967295u);
    EXPECT_EQ(decoded->ownerPid, -2147483648);
    EXPECT_EQ(decoded->windowTitle, "a/b é");
    EXPECT_EQ(decoded->expected, (Bounds{-5, 0, 100, 2}));
    EXPECT_EQ(decoded->target, (Bounds{1, 2, 3, 4}));
}

TEST(ResizeRequestDecoding, LeavesRangeChecksOfTheValuesToTheFlow) {
    const auto decoded =
        decodeResizeRequest(cat({R"({"windowId":0,"expected":)", kBounds,
                                 R"(,"target":{"x":-1e300,"y":0,"width":99.5,"height":16385}})"}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->windowId, 0u);
    EXPECT_EQ(decoded->target.width, 99.5);
}

TEST(ResizeRequestDecoding, RejectsEveryViolation) {
    const std::string cases[] = {
        "",
        "not json",
        cat({"[", request(""), "]"}),
        R"("windowId")",
        "null",
        cat({request(""), "x"}),
        cat({R"({"expected":)", kBounds, R"(,"target":)", kBounds, "}"}),
        request("", "null"),
        request("", "-1"),
        request("", "4294967296"),
        request("", "1.5"),
        request("", "\"7\""),
        request("", "true"),
        cat({R"({"WindowId":7,"expected":)", kBounds, R"(,"target":)", kBounds, "}"}),
        cat({R"({"windowId":7,"expected":{"x":1,"y":2,"width":3},"target":)", kBounds, "}"}),
        cat({R"({"windowId":7,"expected":null,"target":)", kBounds, "}"}),
        cat({R"({"windowId":7,"expected":[1,2,3,4],"target":)", kBounds, "}"}),
        cat({R"({"windowId":7,"expected":)", kBounds,
             R"(,"target":{"x":"1","y":2,"width":3,"height":4}})"}),
        cat({R"({"windowId":7,"expected":)", kBounds,
             R"(,"target":{"x":1,"y":2,"width":1e999,"height":4}})"}),
        cat({R"({"windowId":7,"expected":)", kBounds,
             R"(,"target":{"x":null,"y":2,"width":3,"height":4}})"}),
        request(R"(,"ownerPid":"42")"),
        request(R"(,"ownerPid":2147483648)"),
        request(R"(,"ownerPid":-2147483649)"),
        request(R"(,"ownerPid":4.5)"),
        request(R"(,"windowTitle":5)"),
        request(R"(,"windowTitle":["a"])"),
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(decodeResizeRequest(text)) << text;
    }
}

TEST(ResizeResponseEncoding, AFailureBeforeVerificationHasOnlySuccessAndReason) {
    const auto bytes = encodeResizeResponse({false, "permission", {}, {}, {}});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, R"({"reason":"permission","success":false})");
}

TEST(ResizeResponseEncoding, ASuccessCarriesBoundsAndTheVerifiedFieldsButNoReason) {
    const auto bytes =
        encodeResizeResponse({true, std::nullopt, Bounds{-10, 20.25, 600, 450}, 4242, "a/b\"q\""});
    ASSERT_TRUE(bytes);
    EXPECT_NE(bytes->find(R"("windowTitle":"a\/b\"q\"")"), std::string::npos) << *bytes;
    EXPECT_EQ(bytes->find("reason"), std::string::npos);
    EXPECT_EQ(bytes->find_first_of(" \n"), std::string::npos) << *bytes;
    const auto read = common::json::readRecord(*bytes);
    ASSERT_TRUE(read && read->isObject());
    EXPECT_EQ(read->asObject()->size(), 4u);
    EXPECT_EQ(read->find("success")->storage(), common::json::Value(true).storage());
    EXPECT_EQ(read->find("ownerPid")->numberAsDouble(), 4242);
    const common::json::Value* bounds = read->find("bounds");
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->find("x")->numberAsDouble(), -10);
    EXPECT_EQ(bounds->find("y")->numberAsDouble(), 20.25);
    EXPECT_EQ(bounds->find("width")->numberAsDouble(), 600);
    EXPECT_EQ(bounds->find("height")->numberAsDouble(), 450);
}

TEST(ResizeResponseEncoding, FailsOnANonFiniteNumber) {
    EXPECT_FALSE(encodeResizeResponse(
        {false, "unsupported", Bounds{0, 0, std::numeric_limits<double>::infinity(), 1}, 1, "t"}));
}

}  // namespace
}  // namespace window_resize

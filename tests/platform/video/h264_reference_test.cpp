#include "platform/video/h264_reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::video::isUnreferencedPicture;
using platform::video::nalLengthSizeOf;

using Bytes = std::vector<std::uint8_t>;

// NAL headers: nal_ref_idc in bits 5-6, the type in bits 0-4.
constexpr std::uint8_t kUnreferencedSlice = 0x01;
constexpr std::uint8_t kReferencedSlice = 0x41;
constexpr std::uint8_t kIdrSlice = 0x65;
constexpr std::uint8_t kSei = 0x06;
constexpr std::uint8_t kDelimiter = 0x09;
constexpr std::uint8_t kSps = 0x67;

// Units framed by 4-byte lengths, each a header and two payload bytes.
Bytes lengthFramed(const Bytes& headers) {
    Bytes out;
    for (const std::uint8_t header : headers) {
        out.insert(out.end(), {0, 0, 0, 3, header, 0x88, 0x84});
    }
    return out;
}

Bytes startCodeFramed(const Bytes& headers) {
    Bytes out;
    for (const std::uint8_t header : headers) {
        out.insert(out.end(), {0, 0, 0, 1, header, 0x88, 0x84});
    }
    return out;
}

struct Case {
    std::string name;
    Bytes headers;
    bool unreferenced;
};

class UnreferencedPictureTest : public testing::TestWithParam<Case> {};

TEST_P(UnreferencedPictureTest, FromTheHeadersOfEveryUnitInBothFramings) {
    const Case& c = GetParam();
    EXPECT_EQ(isUnreferencedPicture(lengthFramed(c.headers), 4), c.unreferenced);
    EXPECT_EQ(isUnreferencedPicture(startCodeFramed(c.headers), 0), c.unreferenced);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, UnreferencedPictureTest,
    testing::Values(Case{"UnreferencedSlice", {kUnreferencedSlice}, true},
                    Case{"WithDelimiterAndSei", {kDelimiter, kSei, kUnreferencedSlice}, true},
                    Case{"SeveralSlices", {kUnreferencedSlice, kUnreferencedSlice}, true},
                    Case{"ReferencedSlice", {kReferencedSlice}, false},
                    Case{"OneSliceReferenced", {kUnreferencedSlice, kReferencedSlice}, false},
                    Case{"Idr", {kIdrSlice}, false},
                    Case{"ParameterSetsBeforeIt", {kSps, kUnreferencedSlice}, false},
                    Case{"NoSlice", {kDelimiter, kSei}, false},
                    Case{"ForbiddenBitSet", {0x81}, false}, Case{"Empty", {}, false}),
    [](const auto& info) { return info.param.name; });

TEST(UnreferencedPicture, BrokenFramingIsNeverUnreferenced) {
    const Bytes cutShort = {0, 0, 0, 9, kUnreferencedSlice, 0x88};
    const Bytes zeroLength = {0, 0, 0, 0, 0, 0, 0, 3, kUnreferencedSlice, 0x88, 0x84};
    const Bytes noStartCode = {kUnreferencedSlice, 0x88, 0x84};
    EXPECT_FALSE(isUnreferencedPicture(cutShort, 4));
    EXPECT_FALSE(isUnreferencedPicture(zeroLength, 4));
    EXPECT_FALSE(isUnreferencedPicture(noStartCode, 0));
    // Two-byte lengths: the same unit framed with one length byte fewer.
    EXPECT_TRUE(isUnreferencedPicture(Bytes{0, 3, kUnreferencedSlice, 0x88, 0x84}, 2));
    EXPECT_FALSE(isUnreferencedPicture(Bytes{0, 3, kUnreferencedSlice, 0x88, 0x84}, 4));
}

TEST(NalLengthSize, FromTheAvcRecordOrStartCodes) {
    EXPECT_EQ(nalLengthSizeOf(Bytes{1, 0x64, 0, 0x1f, 0xff, 0xe1, 0}), 4);
    EXPECT_EQ(nalLengthSizeOf(Bytes{1, 0x64, 0, 0x1f, 0xfd, 0xe1, 0}), 2);
    EXPECT_EQ(nalLengthSizeOf(Bytes{1, 0x64, 0, 0x1f, 0xfe, 0xe1, 0}), std::nullopt);  // 3
    EXPECT_EQ(nalLengthSizeOf(Bytes{1, 0x64, 0}), std::nullopt);                       // cut short
    EXPECT_EQ(nalLengthSizeOf(Bytes{0, 0, 0, 1, kSps}), 0);
    EXPECT_EQ(nalLengthSizeOf(Bytes{0, 0, 1, kSps}), 0);
    EXPECT_EQ(nalLengthSizeOf(Bytes{}), 0);
    EXPECT_EQ(nalLengthSizeOf(Bytes{7, 7, 7, 7}), std::nullopt);
}

}  // namespace

// Telling, from the bytes of an H.264 access unit, whether any other picture may refer
// to it: a picture no one refers to can be left undecoded without changing any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::video {

// How the NAL units of a stream's packets are delimited: by a big-endian length of
// this many bytes (1, 2 or 4, from the avcC record of an MP4 or MOV file), or, when 0,
// by Annex B start codes.
// nullopt when the codec's extra data is neither.
std::optional<int> nalLengthSizeOf(std::span<const std::uint8_t> extraData);

// True when the packet holds a coded picture that no other picture uses as a reference:
// at least one slice of a non-IDR picture and only such slices with nal_ref_idc 0,
// beside supplemental information, delimiters and filler. False for anything else,
// including damaged or truncated NAL framing.
bool isUnreferencedPicture(std::span<const std::uint8_t> packet, int nalLengthSize);

}  // namespace platform::video

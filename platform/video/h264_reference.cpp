#include "platform/video/h264_reference.h"

#include <vector>

namespace platform::video {

namespace {

constexpr int kNonIdrSlice = 1;
constexpr int kSupplementalInformation = 6;
constexpr int kAccessUnitDelimiter = 9;
constexpr int kFiller = 12;

// The first byte of every NAL unit of the packet, or nullopt when the framing is broken.
std::optional<std::vector<std::uint8_t>> nalHeaders(std::span<const std::uint8_t> packet,
                                                    int nalLengthSize) {
    std::vector<std::uint8_t> headers;
    if (nalLengthSize > 0) {
        std::size_t at = 0;
        const auto lengthBytes = static_cast<std::size_t>(nalLengthSize);
        while (at < packet.size()) {
            if (packet.size() - at < lengthBytes) {
                return std::nullopt;
            }
            std::size_t length = 0;
            for (std::size_t i = 0; i < lengthBytes; ++i) {
                length = (length << 8) | packet[at + i];
            }
            at += lengthBytes;
            if (length == 0 || length > packet.size() - at) {
                return std::nullopt;
            }
            headers.push_back(packet[at]);
            at += length;
        }
        return headers;
    }
    // Annex B: each unit follows 00 00 01 (a leading zero byte makes the four-byte form).
    for (std::size_t i = 0; i + 3 < packet.size(); ++i) {
        if (packet[i] == 0 && packet[i + 1] == 0 && packet[i + 2] == 1) {
            headers.push_back(packet[i + 3]);
            i += 3;
        }
    }
    if (headers.empty()) {
        return std::nullopt;
    }
    return headers;
}

}  // namespace

std::optional<int> nalLengthSizeOf(std::span<const std::uint8_t> extraData) {
    if (extraData.empty()) {
        return 0;
    }
    if (extraData[0] == 1) {
        if (extraData.size() < 7) {
            return std::nullopt;
        }
        const int size = (extraData[4] & 3) + 1;
        return size == 3 ? std::nullopt : std::optional<int>(size);
    }
    const bool startCode = extraData.size() >= 4 && extraData[0] == 0 && extraData[1] == 0 &&
                           (extraData[2] == 1 || (extraData[2] == 0 && extraData[3] == 1));
    return startCode ? std::optional<int>(0) : std::nullopt;
}

bool isUnreferencedPicture(std::span<const std::uint8_t> packet, int nalLengthSize) {
    const std::optional<std::vector<std::uint8_t>> headers = nalHeaders(packet, nalLengthSize);
    if (!headers) {
        return false;
    }
    bool slice = false;
    for (const std::uint8_t header : *headers) {
        const int type = header & 0x1f;
        const int referenceIndicator = (header >> 5) & 3;
        const bool forbiddenBit = (header & 0x80) != 0;
        if (forbiddenBit) {
            return false;
        }
        if (type == kNonIdrSlice && referenceIndicator == 0) {
            slice = true;
        } else if (type != kSupplementalInformation && type != kAccessUnitDelimiter &&
                   type != kFiller) {
            return false;
        }
    }
    return slice;
}

}  // namespace platform::video

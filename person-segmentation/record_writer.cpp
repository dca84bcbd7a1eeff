#include "person-segmentation/record_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace person_segmentation {

namespace {

constexpr double kProgressStep = 0.005;

std::string progressLine(double p) {
    char text[64];
    std::snprintf(text, sizeof text, "PROGRESS %.4f", p);
    return text;
}

std::string recordTime(double seconds) {
    double ms = seconds * 1000.0;
    std::uint64_t bits;
    std::memcpy(&bits, &ms, sizeof bits);
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xffu);  // little-endian
    return bytes;
}

}  // namespace

void RecordWriter::write(double seconds, std::span<const std::uint8_t> mask) {
    services_.writeOut(recordTime(seconds));
    services_.writeOut({reinterpret_cast<const char*>(mask.data()), mask.size()});

    // An infinite duration is as unknown as NaN: no progress until the end.
    if (std::isfinite(durationSeconds_) && durationSeconds_ > 0) {
        double p = std::min(seconds / durationSeconds_, 1.0);
        if (p - lastProgress_ >= kProgressStep) {
            lastProgress_ = p;
            services_.writeErrLine(progressLine(p));
        }
    }
}

}  // namespace person_segmentation

// The geometry of a recording: the even output size, the bit rate it gets, and where a
// frame of another size is drawn inside it.
#pragma once

#include <cstdint>

namespace ios_capture {

struct OutputSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Each dimension with its lowest bit cleared: 1179 becomes 1178.
OutputSize evenOutputSize(std::int64_t width, std::int64_t height);

// width × height × 8 bits per second, at least 4000000.
std::int64_t averageBitRate(OutputSize size);

// A W × H frame scaled by s = min(outW / W, outH / H) and centred in the output.
struct ConformGeometry {
    double scale = 1;
    double drawnWidth = 0;
    double drawnHeight = 0;
    double offsetX = 0;  // the band left and right of the frame
    double offsetY = 0;  // the band above and below it
};

ConformGeometry conformGeometry(std::int64_t frameWidth, std::int64_t frameHeight,
                                double outputWidth, double outputHeight);

}  // namespace ios_capture

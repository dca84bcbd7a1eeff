// The columns of a sample row, in order: the frame time, then the 16 measures of a face.
// Their names are the document's "fields"; their positions index the rows.
#pragma once

#include <array>
#include <cstddef>

namespace camera_analysis {

namespace column {

enum Index : std::size_t {
    timeMs,
    cx,
    cy,
    faceWidth,
    roll,
    yaw,
    pitch,
    eyeL,
    eyeR,
    mouthOpen,
    mouthWidth,
    smile,
    browL,
    browR,
    visionYaw,
    visionPitch,
    quality,
    count
};

}  // namespace column

// The column names, in the order of column::Index.
inline constexpr std::array<const char*, column::count> kFields = {
    "timeMs", "cx",    "cy",        "faceWidth",   "roll",       "yaw",
    "pitch",  "eyeL",  "eyeR",      "mouthOpen",   "mouthWidth", "smile",
    "browL",  "browR", "visionYaw", "visionPitch", "quality"};

}  // namespace camera_analysis

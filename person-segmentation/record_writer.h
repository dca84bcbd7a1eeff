// Writing the records of a run: each record (the frame's time, then its mask) on
// standard output, and a progress line on standard error whenever the frame's time has
// moved far enough through the video.
#pragma once

#include <cstdint>
#include <span>

#include "person-segmentation/services.h"

namespace person_segmentation {

class RecordWriter {
  public:
    RecordWriter(double durationSeconds, Services& services)
        : services_(services), durationSeconds_(durationSeconds) {}

    // Writes the record of the frame at `seconds` carrying `mask`, then its progress line
    // when one is due.
    void write(double seconds, std::span<const std::uint8_t> mask);

  private:
    Services& services_;
    const double durationSeconds_;
    double lastProgress_ = -1;
};

}  // namespace person_segmentation

// The person-segmentation run: decode the first video track, take frames at no more
// than the chosen rate, segment each taken frame and stream the masks to standard
// output (a JSON header line, then one fixed-size record per taken frame), with
// progress lines on standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "person-segmentation/frame_pipeline.h"
#include "person-segmentation/services.h"

namespace person_segmentation {

// Runs the tool on `arguments` (without the program path). On success the final
// progress line has been written and nullopt comes back (exit status 0). `schedule`
// changes only how the work is spread over threads, never the output.
std::optional<common::ToolFailure> segmentVideo(const std::vector<std::string>& arguments,
                                                Services& services,
                                                Schedule schedule = Schedule::pipelined);

}  // namespace person_segmentation

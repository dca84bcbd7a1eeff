// Moving sound samples back in time by the paused total.
#pragma once

#include <optional>

#include "platform/media/sample_buffer.h"

namespace ios_capture {

// `sample` itself while `pausedTotal` is zero; otherwise a copy whose every presentation
// time, and every valid decode time, is `pausedTotal` earlier (durations unchanged), or
// nullopt when the copy cannot be made.
std::optional<platform::media::SampleBufferPtr> retimed(
    const platform::media::SampleBufferPtr& sample, platform::media::MediaTime pausedTotal);

}  // namespace ios_capture

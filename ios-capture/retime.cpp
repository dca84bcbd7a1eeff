#include "ios-capture/retime.h"

namespace ios_capture {

namespace media = platform::media;

std::optional<media::SampleBufferPtr> retimed(const media::SampleBufferPtr& sample,
                                              media::MediaTime pausedTotal) {
    if (media::compare(pausedTotal, media::kMediaTimeZero) == 0) {
        return sample;
    }
    std::vector<media::SampleTimingInfo> timing = sample->timingInfo();
    for (auto& entry : timing) {
        entry.presentationTimeStamp = media::subtract(entry.presentationTimeStamp, pausedTotal);
        if (entry.decodeTimeStamp.isValid()) {
            entry.decodeTimeStamp = media::subtract(entry.decodeTimeStamp, pausedTotal);
        }
    }
    return sample->copyWithNewTiming(std::move(timing));
}

}  // namespace ios_capture

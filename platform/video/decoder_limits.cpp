#include "platform/video/decoder_limits.h"

#include <algorithm>

namespace platform::video {

DecoderThreads decoderThreadsFor(std::int64_t pictureBytes, int cpus) {
    const int wanted = std::clamp(cpus > 1 ? cpus + 1 : 1, 1, kMostDecoderThreads);
    if (pictureBytes <= 0) {
        return {wanted, false};
    }
    const std::int64_t affordable = kPicturesInFlightBudgetBytes / pictureBytes;
    if (affordable < 2 || wanted < 2) {
        return {wanted, false};
    }
    return {static_cast<int>(std::min<std::int64_t>(wanted, affordable)), true};
}

}  // namespace platform::video

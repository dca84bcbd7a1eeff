#include "platform/video/decoder_limits.h"

#include <gtest/gtest.h>

namespace {

using platform::video::decoderThreadsFor;

TEST(DecoderThreads, FrameThreadsOnlyAsFarAsThePicturesInFlightFit) {
    struct Case {
        const char* what;
        std::int64_t pictureBytes;
        int cpus;
        int count;
        bool framesInParallel;
    };
    const std::int64_t hd = 1920LL * 1080 * 3 / 2;
    const Case cases[] = {
        {"1080p on 15 CPUs: one per CPU and one more, at most 16", hd, 15, 16, true},
        {"1080p on 2 CPUs", hd, 2, 3, true},
        {"1080p on 1 CPU: no threads", hd, 1, 1, false},
        {"4K: ten pictures fit", 3840LL * 2160 * 3 / 2, 15, 10, true},
        {"8192 x 8192: one picture at a time, slices in parallel", 8192LL * 8192 * 3 / 2, 15, 16,
         false},
        {"10000 x 10000 BGRA-sized pictures", 10000LL * 10000 * 4, 4, 5, false},
        {"unknown size", 0, 4, 5, false},
    };
    for (const Case& c : cases) {
        const auto threads = decoderThreadsFor(c.pictureBytes, c.cpus);
        EXPECT_EQ(threads.count, c.count) << c.what;
        EXPECT_EQ(threads.framesInParallel, c.framesInParallel) << c.what;
        if (threads.framesInParallel) {
            EXPECT_LE(threads.count * c.pictureBytes, platform::video::kPicturesInFlightBudgetBytes)
                << c.what;
        }
    }
}

}  // namespace

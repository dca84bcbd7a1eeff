// The reader's peak memory on very large pictures, measured from outside: a child
// process reads every frame, and its largest resident set is checked.
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/video/clips.h"
#include "tests/support/process.h"

namespace {

// AddressSanitizer keeps freed memory in quarantine and shadows all of it: its builds
// read smaller pictures, under the same bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSide = 4096;
#else
constexpr int kSide = 8192;
#endif
constexpr long kGigabyteInKilobytes = 1024L * 1024;

TEST(VideoMemory, PicturesOf8192By8192PixelsStayUnderOneGigabyte) {
    const std::string size = std::to_string(kSide) + "x" + std::to_string(kSide);
    // B-frames make the decoder hold reordered pictures too. One encoder thread and no
    // lookahead keep the encoder's own memory down.
    const std::string path = platform_video_test::clip(
        "big.mp4", {"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=30", "-frames:v", "6", "-vf",
                    "format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1",
                    "-x264-params", "rc-lookahead=0:sync-lookahead=0:bframes=2:b-pyramid=none"});
    for (const std::string format : {"bgra", "yuv420AnyRange", "yuv420FullRange"}) {
        const test_support::RunResult result =
            test_support::run({test_support::toolPath("read_all_frames"), path, format});
        EXPECT_EQ(result.status, 0) << format << ": " << result.out;
        EXPECT_EQ(result.out, "frames 6\n") << format;
        EXPECT_GT(result.peakResidentKilobytes, 0) << format;
        EXPECT_LT(result.peakResidentKilobytes, kGigabyteInKilobytes) << format;
    }
}

}  // namespace

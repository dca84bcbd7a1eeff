// How many threads decode a video and how much picture memory the decoder may hold,
// sized to the video's pictures so that large frames do not multiply into gigabytes.
#pragma once

#include <cstdint>

namespace platform::video {

// What the decoder's frame threads may hold together: each works on a picture of its
// own, so this bounds the pictures in flight.
inline constexpr std::int64_t kPicturesInFlightBudgetBytes = 128LL * 1024 * 1024;
// FFmpeg's own ceiling for the thread count it picks by itself.
inline constexpr int kMostDecoderThreads = 16;
// Every decoded picture the decoder holds at once (references, reordering, threads,
// the frame handed out): a stream that needs more fails to read instead of growing.
// An 8192 x 8192 H.264 stream with B-frame pyramids holds five 96 MiB pictures.
inline constexpr std::int64_t kDecodedPicturesBudgetBytes = 512LL * 1024 * 1024;

struct DecoderThreads {
    int count = 1;
    // True: frame threads (count pictures at once, plus slices). False: slice threads
    // only, which share one picture.
    bool framesInParallel = false;
};

// The threads for pictures of `pictureBytes` each on `cpus` usable CPUs: one frame
// thread per CPU and one more (as FFmpeg picks them), no more than the in-flight budget
// allows; when it allows fewer than two, slice threads only. A picture of unknown size
// (0) gets slice threads.
DecoderThreads decoderThreadsFor(std::int64_t pictureBytes, int cpus);

}  // namespace platform::video

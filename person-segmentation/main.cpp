// tessaloop-person-segmentation <video> [--quality balanced|accurate] [--max-side N] [--max-fps N]
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "common/line_output.h"
#include "person-segmentation/segment_video.h"
#include "platform/processors.h"

namespace {

// The one way out on failure: the message on standard error, then the status.
[[noreturn]] void fail(const std::string& message, int code) {
    common::writeLine(2, message);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    person_segmentation::Services services{
        platform::video::openVideoAsset,
        platform::segmentation::makePersonSegmenter,
        [](std::string_view bytes) { common::writeAll(1, bytes); },
        [](std::string_view line) { common::writeLine(2, line); },
        platform::usableProcessors,
    };
    try {
        if (auto failure = person_segmentation::segmentVideo(
                arguments, services, person_segmentation::Schedule::byMachine)) {
            fail(failure->message, failure->status);
        }
    } catch (const std::exception& e) {
        fail(std::string("SEGMENTATION failed: ") + e.what(),
             person_segmentation::kStatusSegmentation);
    }
    return 0;
}

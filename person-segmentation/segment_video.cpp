#include "person-segmentation/segment_video.h"

#include <cmath>

#include "common/json.h"
#include "person-segmentation/geometry.h"
#include "person-segmentation/options.h"

namespace person_segmentation {
namespace {

namespace seg = platform::segmentation;

std::string withDescription(const std::string& description, const char* fallback) {
    return "UNREADABLE " + (description.empty() ? std::string(fallback) : description);
}

}  // namespace

std::optional<common::ToolFailure> segmentVideo(const std::vector<std::string>& arguments,
                                                Services& services, Schedule schedule) {
    auto options = readOptions(arguments);
    if (!options)
        return common::ToolFailure{kStatusUsage, kUsage};

    auto asset = services.openAsset(options->videoPath);
    auto track = asset ? asset->firstVideoTrack() : std::nullopt;
    if (!track)
        return common::ToolFailure{kStatusUnreadable, "UNREADABLE no video track"};

    auto started = asset->startReading(seg::kSegmenterFrameFormat);
    if (!started)
        return common::ToolFailure{kStatusUnreadable,
                                   withDescription(started.failure().description, "start failed")};
    const std::unique_ptr<platform::video::FrameReader> reader = std::move(*started);

    auto orientation = orientationOf(track->preferredTransform);
    if (!orientation)
        return common::ToolFailure{kStatusUnreadable, "UNREADABLE invalid track transform"};
    auto size =
        maskSizeOf(track->naturalWidth, track->naturalHeight, *orientation, options->maxSide);
    if (!size)
        return common::ToolFailure{kStatusUnreadable, "UNREADABLE empty frame size"};

    const double durationSeconds = asset->durationSeconds();
    const double durationMs = std::isfinite(durationSeconds) ? durationSeconds * 1000.0 : 0.0;

    auto made = services.makeSegmenter(options->quality);
    if (!made)
        return common::ToolFailure{kStatusSegmentation,
                                   "SEGMENTATION model unavailable: " + made.failure().description};
    const std::unique_ptr<seg::PersonSegmenter> segmenter = std::move(*made);
    if (schedule == Schedule::byMachine) {
        schedule = scheduleFor(services.usableProcessors ? services.usableProcessors() : 1,
                               options->quality);
    }
    // The second network is a help, not a need: without it the run has one.
    std::unique_ptr<seg::PersonSegmenter> secondSegmenter;
    if (schedule == Schedule::twoNetworks) {
        if (auto second = services.makeSegmenter(options->quality))
            secondSegmenter = std::move(*second);
    }

    common::json::Object header{
        {"width", size->width},
        {"height", size->height},
        {"durationMs", durationMs},
        {"fps", static_cast<double>(track->nominalFrameRate)},
        {"quality", options->quality == seg::Quality::accurate ? "accurate" : "balanced"},
    };
    auto headerData = common::json::write(common::json::Value(header));
    if (!headerData)
        return common::ToolFailure{kStatusUnreadable, "UNREADABLE invalid frame rate"};
    services.writeOut(*headerData);
    services.writeOut("\n");

    FrameTaker taker(options->maxFps);
    MaskKeeper keeper(*size);
    RecordWriter writer(durationSeconds, services);
    if (auto failure = streamMasks(
            {*reader, taker, *segmenter, *orientation, keeper, writer, secondSegmenter.get()},
            schedule)) {
        return failure;
    }

    if (const auto readFailure = reader->failure(); readFailure && keeper.records() == 0) {
        return common::ToolFailure{kStatusUnreadable,
                                   withDescription(readFailure->description, "read failed")};
    }
    services.writeErrLine("PROGRESS 1");
    return std::nullopt;
}

}  // namespace person_segmentation

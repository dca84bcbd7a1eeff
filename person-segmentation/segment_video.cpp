#include "person-segmentation/PersonSegmentation.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/json.h"
#include "person-segmentation/geometry.h"
#include "person-segmentation/options.h"

namespace personsegmentation {
namespace {

namespace video = platform::video;
namespace seg = platform::segmentation;

// The largest number of failed frames tolerated while no segmentation has succeeded.
constexpr std::int64_t kMostFailuresBeforeSuccess = 30;
// Lets a source running exactly at the largest rate, with slightly uneven times, keep
// every frame.
constexpr double kRateAllowanceSeconds = 0.002;
constexpr double kProgressStep = 0.005;

std::string progressLine(double p) {
    char text[64];
    std::snprintf(text, sizeof text, "PROGRESS %.4f", p);
    return text;
}

std::string recordTime(double seconds) {
    double ms = seconds * 1000.0;
    std::uint64_t bits;
    std::memcpy(&bits, &ms, sizeof bits);
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xffu);  // little-endian
    return bytes;
}

std::string withDescription(const std::string& description, const char* fallback) {
    return "UNREADABLE " + (description.empty() ? std::string(fallback) : description);
}

}  // namespace

std::optional<Failure> segmentVideo(const std::vector<std::string>& arguments, Services& services) {
    auto options = readOptions(arguments);
    if (!options)
        return Failure{kUsage, kStatusUsage};

    auto asset = services.openAsset(options->videoPath);
    auto track = asset ? asset->firstVideoTrack() : std::nullopt;
    if (!track)
        return Failure{"UNREADABLE no video track", kStatusUnreadable};

    std::string readError;
    auto reader = asset->startReading(video::PixelFormat::bgra, readError);
    if (!reader)
        return Failure{withDescription(readError, "start failed"), kStatusUnreadable};

    auto orientation = orientationOf(track->preferredTransform);
    if (!orientation)
        return Failure{"UNREADABLE invalid track transform", kStatusUnreadable};
    auto size =
        maskSizeOf(track->naturalWidth, track->naturalHeight, *orientation, options->maxSide);
    if (!size)
        return Failure{"UNREADABLE empty frame size", kStatusUnreadable};

    const double durationSeconds = asset->durationSeconds();
    const double durationMs = std::isfinite(durationSeconds) ? durationSeconds * 1000.0 : 0.0;

    std::string modelError;
    auto segmenter = services.makeSegmenter(options->quality, modelError);
    if (!segmenter)
        return Failure{"SEGMENTATION model unavailable: " + modelError, kStatusSegmentation};
    seg::MaskScaler scaler;

    json::Object header{
        {"width", size->width},
        {"height", size->height},
        {"durationMs", durationMs},
        {"fps", static_cast<double>(track->nominalFrameRate)},
        {"quality", options->quality == seg::Quality::accurate ? "accurate" : "balanced"},
    };
    auto headerData = json::write(json::Value(header), json::WriteMode::plain);
    if (!headerData)
        return Failure{"UNREADABLE invalid frame rate", kStatusUnreadable};
    services.writeOut(*headerData);
    services.writeOut("\n");

    const auto maskBytes = static_cast<std::size_t>(size->width * size->height);
    // `scaled` always holds the mask of the last record; a frame is scaled into
    // `candidate` first so that a failed scaling never leaves a half-written mask.
    std::vector<std::uint8_t> scaled(maskBytes, 0);
    std::vector<std::uint8_t> candidate(maskBytes, 0);
    const double minInterval = 1.0 / options->maxFps;
    double lastTime = -std::numeric_limits<double>::infinity();
    double lastProgress = -1;
    std::int64_t failures = 0;
    std::int64_t frames = 0;

    while (auto frame = reader->next()) {
        const double t = frame->presentationSeconds;
        if (!std::isfinite(t) || !frame->hasImage)
            continue;
        if (t - lastTime < minInterval - kRateAllowanceSeconds)
            continue;
        lastTime = t;

        bool succeeded = false;
        if (auto mask = segmenter->segment(*frame, *orientation)) {
            succeeded = mask->data != nullptr &&
                        scaler.scale(*mask, candidate.data(), static_cast<int>(size->width),
                                     static_cast<int>(size->height));
        }
        if (succeeded) {
            scaled.swap(candidate);
        } else {
            failures += 1;
            if (frames == 0)
                std::fill(scaled.begin(), scaled.end(), std::uint8_t{0});
            if (failures > kMostFailuresBeforeSuccess && frames < failures) {
                return Failure{"SEGMENTATION failed repeatedly", kStatusSegmentation};
            }
        }

        services.writeOut(recordTime(t));
        services.writeOut({reinterpret_cast<const char*>(scaled.data()), scaled.size()});
        frames += 1;

        // An infinite duration is as unknown as NaN: no progress until the end.
        if (std::isfinite(durationSeconds) && durationSeconds > 0) {
            double p = std::min(t / durationSeconds, 1.0);
            if (p - lastProgress >= kProgressStep) {
                lastProgress = p;
                services.writeErrLine(progressLine(p));
            }
        }
    }

    if (reader->failed() && frames == 0) {
        return Failure{withDescription(reader->errorDescription(), "read failed"),
                       kStatusUnreadable};
    }
    services.writeErrLine("PROGRESS 1");
    return std::nullopt;
}

}  // namespace personsegmentation

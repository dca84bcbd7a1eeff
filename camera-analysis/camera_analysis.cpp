#include "camera-analysis/camera_analysis.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "camera-analysis/analysis_schedule.h"
#include "camera-analysis/face_measure.h"
#include "camera-analysis/frame_analysis.h"
#include "common/json.h"
#include "common/tool_failure.h"

namespace camera_analysis {

namespace {

// The text used when the reader reports a failure without a description of its own.
std::string cameraErrorDescription(int code) {
    return "The operation couldn't be completed. (camera error " + std::to_string(code) + ".)";
}

std::string absoluteFilePath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

// `text` on one line: each line break, with the blanks around it, becomes one space.
std::string oneLine(const std::string& text) {
    std::string out;
    bool lineBreak = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            lineBreak = true;
            while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
                out.pop_back();
            }
            continue;
        }
        if (lineBreak && (c == ' ' || c == '\t')) {
            continue;
        }
        if (lineBreak && !out.empty()) {
            out += ' ';
        }
        lineBreak = false;
        out += c;
    }
    return out;
}

}  // namespace

int runCameraAnalysis(const std::vector<std::string>& arguments, const Services& services,
                      ToolOutput& output) {
    const auto fail = [&](const common::ToolFailure& failure) {
        output.writeErrorLine(failure.message);
        return failure.status;
    };
    // The reader's own words, or the numbered text when it has none.
    const auto cannotRead = [&](const std::string& why, int code) {
        return fail({kExitUnreadable, "Cannot read camera video: " +
                                          (why.empty() ? cameraErrorDescription(code) : why)});
    };
    if (arguments.size() < 2) {
        return fail({kExitUsage, "Expected a camera video path"});
    }
    const bool wantsExpressions =
        std::find(arguments.begin(), arguments.end(), "--no-expressions") == arguments.end();

    const std::unique_ptr<platform::video::VideoAsset> asset =
        services.openAsset(absoluteFilePath(arguments[1]));
    const double duration = asset ? asset->durationSeconds() : std::nan("");
    if (!std::isfinite(duration) || !(duration > 0)) {
        return fail({kExitBadVideo, "Invalid camera duration"});
    }
    const std::optional<platform::video::TrackInfo> track = asset->firstVideoTrack();
    if (!track) {
        return fail({kExitBadVideo, "No camera video track"});
    }
    const common::Orientation imageOrientation = orientation(track->preferredTransform);
    const Size upright = orientedSize(track->naturalWidth, track->naturalHeight, imageOrientation);
    auto opened = services.openDetector();
    if (!opened) {
        return fail(
            {kExitUnreadable, "Face model unavailable: " + oneLine(opened.failure().description)});
    }
    const std::unique_ptr<platform::faces::FaceDetector> detector = std::move(*opened);

    AnalysisSettings settings;
    settings.wantsExpressions = wantsExpressions;
    settings.durationSeconds = duration;
    settings.faceIntervalSec = faceIntervalSec(duration);
    settings.expressionIntervalSec = expressionIntervalSec(duration);
    settings.orientation = imageOrientation;
    settings.orientedSize = upright;
    settings.naturalWidth = track->naturalWidth;
    settings.naturalHeight = track->naturalHeight;
    settings.overlapStages = services.overlapStages;

    // A first reading may skip the pictures no schedule should need; when one of them
    // was needed after all, the track is read again, every picture decoded.
    ProgressCount progress;
    std::optional<AnalysisEntries> entries;
    for (const bool skipping : {services.skipUndueFrames, false}) {
        auto started = asset->startReading(platform::video::PixelFormat::yuv420AnyRange,
                                           skipping ? undueFrames(settings) : nullptr);
        if (!started) {
            return cannotRead(started.failure().description, 1);
        }
        const std::unique_ptr<platform::video::FrameReader> reader = std::move(*started);
        entries = analyseFrames(*reader, *detector, settings, output, progress);
        if (const std::optional<platform::Failure> failure = reader->failure()) {
            return cannotRead(failure->description, 2);
        }
        if (entries || !skipping) {
            break;
        }
    }
    if (!entries) {
        // Only a reading that skips can be given up.
        return cannotRead("", 2);
    }

    common::json::Object payload{{"faces", std::move(entries->faces)}};
    if (wantsExpressions) {
        common::json::Array fields(kFields.begin(), kFields.end());
        payload.emplace("expressions",
                        common::json::Object{{"version", 1},
                                             {"fields", std::move(fields)},
                                             {"samples", std::move(entries->samples)}});
    }
    const std::optional<std::string> document = common::json::write(payload);
    if (!document) {
        return fail({kExitSerialize, "Cannot serialize face geometry"});
    }
    output.writeDocument(*document);
    return kExitOk;
}

}  // namespace camera_analysis

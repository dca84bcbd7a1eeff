#include "camera-analysis/camera_analysis.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "camera-analysis/analysis_schedule.h"
#include "camera-analysis/face_measure.h"
#include "common/json.h"

namespace camera {

namespace {

using platform::faces::FaceObservation;
using platform::faces::GrayImage;
using platform::faces::Request;
using platform::video::Frame;
using platform::video::PixelFormat;

constexpr double kDueTolerance = 0.000001;  // seconds
constexpr double kProgressStep = 0.01;

// The text used when the reader reports a failure without a description of its own.
std::string cameraErrorDescription(int code) {
    return "The operation couldn't be completed. (camera error " + std::to_string(code) + ".)";
}

std::string absoluteFilePath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

// The luma plane of a decoded frame, in the range it was decoded in (the detector expands
// only the pixels it reads); nullopt when the frame carries no usable picture.
std::optional<GrayImage> lumaOf(const Frame& frame) {
    if (!frame.hasImage || frame.format != PixelFormat::yuv420AnyRange ||
        frame.planes[0] == nullptr || frame.width <= 0 || frame.height <= 0 ||
        frame.strides[0] < frame.width) {
        return std::nullopt;
    }
    return GrayImage{frame.planes[0], frame.width, frame.height, frame.strides[0],
                     !frame.fullRange};
}

json::Value faceBoxRecord(double t, const FaceObservation& face) {
    const auto& box = face.boundingBox;
    return json::Object{
        {"timeMs", round4(t * 1000)},
        {"x", round4(box.x)},
        {"y", round4(1 - (box.y + box.height))},
        {"width", round4(box.width)},
        {"height", round4(box.height)},
    };
}

json::Value sampleRow(double t, const Measures& measures) {
    json::Array row;
    row.reserve(1 + measures.size());
    row.emplace_back(round4(t * 1000));
    for (double m : measures) {
        row.emplace_back(m);
    }
    return row;
}

}  // namespace

int runCameraAnalysis(const std::vector<std::string>& arguments, const Services& services,
                      ToolOutput& output) {
    const auto fail = [&](int status, std::string_view message) {
        output.writeErrorLine(message);
        return status;
    };
    if (arguments.size() < 2) {
        return fail(kExitUsage, "Expected a camera video path");
    }
    const bool wantsExpressions =
        std::find(arguments.begin(), arguments.end(), "--no-expressions") == arguments.end();

    const std::unique_ptr<platform::video::VideoAsset> asset =
        services.openAsset(absoluteFilePath(arguments[1]));
    const double duration = asset ? asset->durationSeconds() : std::nan("");
    if (!std::isfinite(duration) || !(duration > 0)) {
        return fail(kExitBadVideo, "Invalid camera duration");
    }
    const std::optional<platform::video::TrackInfo> track = asset->firstVideoTrack();
    if (!track) {
        return fail(kExitBadVideo, "No camera video track");
    }
    const common::Orientation imageOrientation = orientation(track->preferredTransform);
    const Size upright = orientedSize(track->naturalWidth, track->naturalHeight, imageOrientation);
    const double faceInterval = faceIntervalSec(duration);
    const double expressionInterval = expressionIntervalSec(duration);
    json::Array faces;
    json::Array samples;
    double lastProgress = 0;

    std::string error;
    const std::unique_ptr<platform::faces::FaceDetector> detector = services.openDetector(error);
    if (!detector) {
        return fail(kExitUnreadable, "Face model unavailable: " + error);
    }
    const std::unique_ptr<platform::video::FrameReader> reader =
        asset->startReading(PixelFormat::yuv420AnyRange, error);
    if (!reader) {
        return fail(kExitUnreadable, "Cannot read camera video: " +
                                         (error.empty() ? cameraErrorDescription(1) : error));
    }

    double nextFaceTime = 0;
    double nextExpressionTime = 0;
    std::vector<FaceObservation> results;
    while (const std::optional<Frame> frame = reader->next()) {
        const double t = frame->presentationSeconds;
        if (!std::isfinite(t)) {
            continue;
        }
        const std::optional<GrayImage> image = lumaOf(*frame);
        if (!image) {
            continue;
        }
        const double p = progressFraction(t, duration);
        if (p - lastProgress >= kProgressStep) {
            lastProgress = p;
            output.writeErrorLine(progressLine(round4(p)));
        }

        const double tq = t + kDueTolerance;
        const bool faceDue = tq >= nextFaceTime;
        const bool expressionDue = wantsExpressions && tq >= nextExpressionTime;
        if (!faceDue && !expressionDue) {
            continue;
        }
        const Request request = expressionDue ? Request::faceLandmarks : Request::faceRectangles;
        results.clear();
        std::string detectionError;
        if (!detector->perform(request, *image, imageOrientation, results, detectionError)) {
            continue;  // the same slots are due again on the next frame
        }
        const FaceObservation* face = chosenFace(results);
        if (faceDue) {
            if (face != nullptr) {
                faces.push_back(faceBoxRecord(t, *face));
            }
            nextFaceTime = advancedDueTime(nextFaceTime, faceInterval, tq);
        }
        if (request == Request::faceLandmarks) {
            if (face != nullptr) {
                if (const std::optional<Measures> measures = measure(*face, upright)) {
                    samples.push_back(sampleRow(t, *measures));
                }
            }
            nextExpressionTime = advancedDueTime(nextExpressionTime, expressionInterval, tq);
        }
    }

    if (reader->failed()) {
        const std::string description = reader->errorDescription();
        return fail(kExitUnreadable,
                    "Cannot read camera video: " +
                        (description.empty() ? cameraErrorDescription(2) : description));
    }

    json::Object payload{{"faces", std::move(faces)}};
    if (wantsExpressions) {
        json::Array fields(kFields.begin(), kFields.end());
        payload.emplace("expressions", json::Object{{"version", 1},
                                                    {"fields", std::move(fields)},
                                                    {"samples", std::move(samples)}});
    }
    const std::optional<std::string> document = json::write(payload, json::WriteMode::plain);
    if (!document) {
        return fail(kExitSerialize, "Cannot serialize face geometry");
    }
    output.writeDocument(*document);
    return kExitOk;
}

}  // namespace camera

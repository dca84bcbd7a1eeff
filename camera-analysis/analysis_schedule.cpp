#include "camera-analysis/analysis_schedule.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

namespace camera_analysis {

using common::Orientation;
using platform::faces::FaceObservation;

Orientation orientation(const platform::video::Transform& transform) {
    const double angle = std::atan2(transform.b, transform.a);
    if (std::abs(angle - std::numbers::pi / 2) < 0.1) {
        return Orientation::right;
    }
    if (std::abs(angle + std::numbers::pi / 2) < 0.1) {
        return Orientation::left;
    }
    if (std::abs(std::abs(angle) - std::numbers::pi) < 0.1) {
        return Orientation::down;
    }
    return Orientation::up;
}

Size orientedSize(double naturalWidth, double naturalHeight, Orientation orientation) {
    if (common::swapsAxes(orientation)) {
        return {std::abs(naturalHeight), std::abs(naturalWidth)};
    }
    return {std::abs(naturalWidth), std::abs(naturalHeight)};
}

double faceIntervalSec(double durationSeconds) {
    return std::max(0.25, durationSeconds / 50000);
}

double expressionIntervalSec(double durationSeconds) {
    return std::max(0.05, durationSeconds / 60000);
}

double advancedDueTime(double next, double interval, double tq) {
    // A frame time far past the schedule (a damaged time stamp) is reached in one jump
    // of whole intervals rather than millions of additions.
    const double steps = std::floor((tq - next) / interval);
    if (steps > 1e6) {
        next += steps * interval;
    }
    do {
        const double after = next + interval;
        if (after == next) {
            // The interval is below the precision of times this large.
            return std::nextafter(tq, std::numeric_limits<double>::infinity());
        }
        next = after;
    } while (next <= tq);
    return next;
}

bool mayFallDue(double t, double previous, double interval) {
    // Both ends of the window carry the due tolerance, widened by half of it for the
    // rounding of the schedule's running sums (far less than that within hours). A
    // predecessor without a time, or not before the frame, tells nothing.
    const double margin = kDueTolerance / 2;
    const double to = t + kDueTolerance + margin;
    const double from =
        previous < t ? previous + kDueTolerance - margin : -std::numeric_limits<double>::infinity();
    if (!(interval > 0) || !std::isfinite(to)) {
        return true;
    }
    if (to < 0) {
        return false;
    }
    // A multiple just past `to` by rounding lands above `from` too, so the answer errs
    // towards due.
    return std::floor(to / interval) * interval > from;
}

const FaceObservation* chosenFace(const std::vector<FaceObservation>& faces) {
    const FaceObservation* best = nullptr;
    double bestArea = 0;
    for (const FaceObservation& face : faces) {
        if (!(face.confidence >= 0.5f)) {
            continue;
        }
        const double area = face.boundingBox.width * face.boundingBox.height;
        if (best == nullptr || area > bestArea) {
            best = &face;
            bestArea = area;
        }
    }
    return best;
}

double progressFraction(double t, double durationSeconds) {
    const double p = t / durationSeconds;
    if (!(p >= 0)) {
        return 0;
    }
    return std::min(p, 1.0);
}

std::string progressLine(double fraction) {
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, fraction, std::chars_format::fixed);
    std::string number = ec == std::errc() ? std::string(buffer, end) : std::string("0");
    if (number.find('.') == std::string::npos) {
        number += ".0";
    }
    return "progress " + number;
}

}  // namespace camera_analysis

#include "camera-analysis/frame_analysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "camera-analysis/analysis_schedule.h"
#include "common/bounded_handoff.h"

namespace camera_analysis {

namespace {

using platform::faces::FaceDetector;
using platform::faces::FaceObservation;
using platform::faces::GrayImage;
using platform::faces::Request;
using platform::video::Frame;
using platform::video::FrameReader;
using platform::video::PixelFormat;

constexpr double kProgressStep = 0.01;
// Frames copied out of the decoder for the later stages: at most this many bytes, and
// between these many pictures.
constexpr std::size_t kPictureBytesBudget = std::size_t{128} << 20;
constexpr std::size_t kMinPictures = 2;
constexpr std::size_t kMaxPictures = 8;
constexpr std::size_t kChannelCapacity = 2;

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

class ProgressReporter {
  public:
    ProgressReporter(double duration, ToolOutput& output, ProgressCount& count)
        : duration_(duration), output_(output), count_(count) {}
    void frameAt(double t) {
        const double p = progressFraction(t, duration_);
        if (p - last_ >= kProgressStep) {
            last_ = p;
            if (++lines_ > count_.linesWritten) {
                output_.writeErrorLine(progressLine(round4(p)));
                count_.linesWritten = lines_;
            }
        }
    }

  private:
    const double duration_;
    ToolOutput& output_;
    ProgressCount& count_;
    double last_ = 0;
    std::size_t lines_ = 0;
};

struct Due {
    bool face = false;
    bool expression = false;
    bool any() const { return face || expression; }
    Request request() const {
        return expression ? Request::faceLandmarks : Request::faceRectangles;
    }
};

// The two schedules' next due times; they move only on frames whose detection ran.
class Schedule {
  public:
    explicit Schedule(const AnalysisSettings& s) : settings_(s) {}
    Due dueAt(double t) const {
        const double tq = t + kDueTolerance;
        return {tq >= nextFace_, settings_.wantsExpressions && tq >= nextExpression_};
    }
    void advance(const Due& due, double t) {
        const double tq = t + kDueTolerance;
        if (due.face) {
            nextFace_ = advancedDueTime(nextFace_, settings_.faceIntervalSec, tq);
        }
        if (due.expression) {
            nextExpression_ = advancedDueTime(nextExpression_, settings_.expressionIntervalSec, tq);
        }
    }
    double nextFace() const { return nextFace_; }
    double nextExpression() const { return nextExpression_; }

  private:
    const AnalysisSettings& settings_;
    double nextFace_ = 0;
    double nextExpression_ = 0;
};

common::json::Value faceBoxRecord(double t, const FaceObservation& face) {
    const auto& box = face.boundingBox;
    return common::json::Object{
        {"timeMs", round4(t * 1000)},
        {"x", round4(box.x)},
        {"y", round4(1 - (box.y + box.height))},
        {"width", round4(box.width)},
        {"height", round4(box.height)},
    };
}

common::json::Value sampleRow(double t, const Measures& measures) {
    common::json::Array row;
    row.reserve(1 + measures.size());
    row.emplace_back(round4(t * 1000));
    for (double m : measures) {
        row.emplace_back(m);
    }
    return row;
}

// Turns the described faces of an analysed frame into the document's entries.
class Collector {
  public:
    explicit Collector(Size orientedSize) : orientedSize_(orientedSize) {}
    void add(double t, const Due& due, const std::vector<FaceObservation>& faces) {
        const FaceObservation* face = chosenFace(faces);
        if (face == nullptr) {
            return;
        }
        if (due.face) {
            entries.faces.push_back(faceBoxRecord(t, *face));
        }
        if (due.expression) {
            if (const std::optional<Measures> measures = measure(*face, orientedSize_)) {
                entries.samples.push_back(sampleRow(t, *measures));
            }
        }
    }
    AnalysisEntries entries;

  private:
    const Size orientedSize_;
};

std::optional<AnalysisEntries> analyseOnOneThread(FrameReader& reader, const FaceDetector& detector,
                                                  const AnalysisSettings& settings,
                                                  ToolOutput& output, ProgressCount& count) {
    ProgressReporter progress(settings.durationSeconds, output, count);
    Schedule schedule(settings);
    Collector collector(settings.orientedSize);
    while (const std::optional<Frame> frame = reader.next()) {
        const double t = frame->presentationSeconds;
        if (frame->skipped && std::isfinite(t)) {
            progress.frameAt(t);
            if (schedule.dueAt(t).any()) {
                return std::nullopt;
            }
            continue;
        }
        const std::optional<GrayImage> image = std::isfinite(t) ? lumaOf(*frame) : std::nullopt;
        if (!image) {
            continue;
        }
        progress.frameAt(t);
        const Due due = schedule.dueAt(t);
        if (!due.any()) {
            continue;
        }
        platform::Result<std::vector<FaceObservation>> faces =
            detector.findFaces(due.request(), *image, settings.orientation);
        if (!faces) {
            continue;  // the same slots are due again on the next frame
        }
        detector.describeFaces(due.request(), *image, settings.orientation, *faces);
        schedule.advance(due, t);
        collector.add(t, due, *faces);
    }
    if (reader.skippingFailed()) {
        return std::nullopt;
    }
    return std::move(collector.entries);
}

// A frame's luma copied out of the decoder, so that the reader can go on.
struct Picture {
    std::vector<std::uint8_t> pixels;
    GrayImage view;

    void copy(const GrayImage& from) {
        pixels.resize(static_cast<std::size_t>(from.width) * static_cast<std::size_t>(from.height));
        for (int y = 0; y < from.height; ++y) {
            std::memcpy(pixels.data() + static_cast<std::size_t>(y) * from.width,
                        from.pixels + static_cast<std::size_t>(y) * from.stride,
                        static_cast<std::size_t>(from.width));
        }
        view = GrayImage{pixels.data(), from.width, from.height, from.width, from.videoRange};
    }
};
using PicturePtr = std::unique_ptr<Picture>;

struct DecodedFrame {
    double t = 0;
    PicturePtr picture;  // null for a frame the reader skipped
};

struct FoundFaces {
    double t = 0;
    Due due;
    PicturePtr picture;
    std::vector<FaceObservation> faces;
};

std::size_t pictureCount(const AnalysisSettings& settings) {
    const std::size_t bytes =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::max(settings.naturalWidth, 1)) *
                                     static_cast<std::size_t>(std::max(settings.naturalHeight, 1)));
    return std::clamp(kPictureBytesBudget / bytes, kMinPictures, kMaxPictures);
}

// Three stages joined by bounded hand-offs: the reading thread reports progress and
// copies out the frames that may be due; the calling thread runs the schedules and finds
// the faces; the describing thread places the landmarks and collects the entries.
//
// The reader cannot know whether a frame will be due, because a failed detection leaves
// its slot due for the next frame. It copies a frame unless the schedules, as far as the
// calling thread has moved them, already pass it: the due times only grow, so such a
// frame can never be due, and every due frame reaches the calling thread with its picture.
//
// A frame the reader skipped goes on without a picture while it may be due; if it is,
// the finding stops and the reading must start again without skipping.
std::optional<AnalysisEntries> analyseOnThreeThreads(FrameReader& reader,
                                                     const FaceDetector& detector,
                                                     const AnalysisSettings& settings,
                                                     ToolOutput& output, ProgressCount& count) {
    common::BoundedHandoff<PicturePtr> freePictures(kMaxPictures);
    for (std::size_t i = 0; i < pictureCount(settings); ++i) {
        freePictures.put(std::make_unique<Picture>());
    }
    common::BoundedHandoff<DecodedFrame> decoded(kChannelCapacity);
    common::BoundedHandoff<FoundFaces> found(kChannelCapacity);
    std::atomic<double> nextFace{0};
    std::atomic<double> nextExpression{0};
    std::exception_ptr readingError;
    std::exception_ptr describingError;
    const auto stopAll = [&] {
        freePictures.close();
        decoded.close();
        found.close();
    };

    std::thread reading([&] {
        try {
            ProgressReporter progress(settings.durationSeconds, output, count);
            while (const std::optional<Frame> frame = reader.next()) {
                const double t = frame->presentationSeconds;
                const std::optional<GrayImage> image =
                    std::isfinite(t) ? lumaOf(*frame) : std::nullopt;
                const bool skipped = frame->skipped && std::isfinite(t);
                if (!image && !skipped) {
                    continue;
                }
                progress.frameAt(t);
                const double tq = t + kDueTolerance;
                const bool mayBeDue = tq >= nextFace.load(std::memory_order_acquire) ||
                                      (settings.wantsExpressions &&
                                       tq >= nextExpression.load(std::memory_order_acquire));
                if (!mayBeDue) {
                    continue;
                }
                if (skipped) {
                    if (!decoded.put({t, nullptr})) {
                        break;
                    }
                    continue;
                }
                std::optional<PicturePtr> picture = freePictures.take();
                if (!picture) {
                    break;
                }
                (*picture)->copy(*image);
                if (!decoded.put({t, std::move(*picture)})) {
                    break;
                }
            }
        } catch (...) {
            readingError = std::current_exception();
            stopAll();
        }
        decoded.close();
    });

    Collector collector(settings.orientedSize);
    std::thread describing([&] {
        try {
            while (std::optional<FoundFaces> item = found.take()) {
                detector.describeFaces(item->due.request(), item->picture->view,
                                       settings.orientation, item->faces);
                collector.add(item->t, item->due, item->faces);
                freePictures.put(std::move(item->picture));
            }
        } catch (...) {
            describingError = std::current_exception();
            stopAll();
        }
    });

    std::exception_ptr findingError;
    bool skippedFrameDue = false;
    try {
        Schedule schedule(settings);
        while (std::optional<DecodedFrame> item = decoded.take()) {
            const Due due = schedule.dueAt(item->t);
            if (!item->picture) {
                if (due.any()) {
                    skippedFrameDue = true;
                    break;
                }
                continue;
            }
            if (!due.any()) {
                freePictures.put(std::move(item->picture));
                continue;
            }
            platform::Result<std::vector<FaceObservation>> faces =
                detector.findFaces(due.request(), item->picture->view, settings.orientation);
            if (!faces) {
                freePictures.put(std::move(item->picture));  // the slots stay due
                continue;
            }
            schedule.advance(due, item->t);
            nextFace.store(schedule.nextFace(), std::memory_order_release);
            nextExpression.store(schedule.nextExpression(), std::memory_order_release);
            if (!found.put({item->t, due, std::move(item->picture), std::move(*faces)})) {
                break;
            }
        }
    } catch (...) {
        findingError = std::current_exception();
        stopAll();
    }
    found.close();
    describing.join();
    // The reader may wait for a free picture or for room; nothing will give it either now.
    stopAll();
    reading.join();
    for (const std::exception_ptr& e : {findingError, describingError, readingError}) {
        if (e) {
            std::rethrow_exception(e);
        }
    }
    if (skippedFrameDue || reader.skippingFailed()) {
        return std::nullopt;
    }
    return std::move(collector.entries);
}

}  // namespace

platform::video::SkipQuery undueFrames(const AnalysisSettings& settings) {
    return [faceInterval = settings.faceIntervalSec,
            expressionInterval = settings.expressionIntervalSec,
            wantsExpressions = settings.wantsExpressions](double t, double previous) {
        return !mayFallDue(t, previous, faceInterval) &&
               !(wantsExpressions && mayFallDue(t, previous, expressionInterval));
    };
}

std::optional<AnalysisEntries> analyseFrames(FrameReader& reader, const FaceDetector& detector,
                                             const AnalysisSettings& settings, ToolOutput& output,
                                             ProgressCount& progress) {
    if (settings.overlapStages) {
        return analyseOnThreeThreads(reader, detector, settings, output, progress);
    }
    return analyseOnOneThread(reader, detector, settings, output, progress);
}

}  // namespace camera_analysis

#include "camera-analysis/frame_analysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "camera-analysis/analysis_schedule.h"
#include "common/stage_runner.h"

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
// between these many pictures, of which kFoundInFlight are between finding and
// describing and the rest between reading and finding (at least two in each, one being
// filled and one being used, for the stages to overlap).
constexpr std::size_t kPictureBytesBudget = std::size_t{128} << 20;
constexpr std::size_t kMinPictures = 4;
constexpr std::size_t kMaxPictures = 8;
constexpr std::size_t kFoundInFlight = 2;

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

// A decoded frame that may be due, on its way to the finding stage: its luma copied
// out of the decoder so that the reader can go on (or, when the stages run one after
// another on one thread, the decoder's own, which stays valid until the frame has passed
// every stage).
struct DecodedFrame {
    double t = 0;
    bool skipped = false;  // the reader skipped the picture: no `view`
    std::vector<std::uint8_t> pixels;
    GrayImage view;
};

// A frame whose faces were found, on its way to the describing stage; the picture's
// buffer moves along with it from the decoded frame (a swap, no copy).
struct FoundFaces {
    double t = 0;
    Due due;
    std::vector<std::uint8_t> pixels;
    GrayImage view;
    std::vector<FaceObservation> faces;
};

void copyPicture(const GrayImage& from, DecodedFrame& to) {
    to.pixels.resize(static_cast<std::size_t>(from.width) * static_cast<std::size_t>(from.height));
    for (int y = 0; y < from.height; ++y) {
        std::memcpy(to.pixels.data() + static_cast<std::size_t>(y) * from.width,
                    from.pixels + static_cast<std::size_t>(y) * from.stride,
                    static_cast<std::size_t>(from.width));
    }
    to.view = GrayImage{to.pixels.data(), from.width, from.height, from.width, from.videoRange};
}

std::size_t pictureCount(const AnalysisSettings& settings) {
    const std::size_t bytes =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::max(settings.naturalWidth, 1)) *
                                     static_cast<std::size_t>(std::max(settings.naturalHeight, 1)));
    return std::clamp(kPictureBytesBudget / bytes, kMinPictures, kMaxPictures);
}

// Three stages on the common stage runner: reading reports progress and copies out the
// frames that may be due; finding runs the schedules and finds the faces; describing
// places the landmarks and collects the entries. On their own threads they overlap;
// on one thread each frame passes all three before the next is read.
//
// The reader cannot know whether a frame will be due, because a failed detection leaves
// its slot due for the next frame. It copies a frame unless the schedules, as far as the
// finding stage has moved them, already pass it: the due times only grow, so such a
// frame can never be due, and every due frame reaches the finding stage with its
// picture. On one thread the schedules are always up to date, and only due frames go on.
//
// A frame the reader skipped goes on without a picture while it may be due; if it is,
// the finding stops and the reading must start again without skipping.
std::optional<AnalysisEntries> analyseInStages(FrameReader& reader, const FaceDetector& detector,
                                               const AnalysisSettings& settings, ToolOutput& output,
                                               ProgressCount& count) {
    common::StageRunner runner(settings.overlapStages ? common::Threads::perStage
                                                      : common::Threads::one);
    const std::size_t pictures = pictureCount(settings);
    auto& decoded = runner.hop<DecodedFrame>(pictures - kFoundInFlight);
    auto& found = runner.hop<FoundFaces>(kFoundInFlight);
    // The finding stage's schedules, for the reader's guess.
    std::atomic<double> nextFace{0};
    std::atomic<double> nextExpression{0};

    runner.source(decoded, [&](common::Sender<DecodedFrame>& out) {
        ProgressReporter progress(settings.durationSeconds, output, count);
        while (out.wanted()) {
            const std::optional<Frame> frame = reader.next();
            if (!frame)
                return;
            const double t = frame->presentationSeconds;
            const std::optional<GrayImage> image = std::isfinite(t) ? lumaOf(*frame) : std::nullopt;
            const bool skipped = frame->skipped && std::isfinite(t);
            if (!image && !skipped)
                continue;
            progress.frameAt(t);
            const double tq = t + kDueTolerance;
            const bool mayBeDue =
                tq >= nextFace.load(std::memory_order_acquire) ||
                (settings.wantsExpressions && tq >= nextExpression.load(std::memory_order_acquire));
            if (!mayBeDue)
                continue;
            DecodedFrame* item = out.slot();
            if (item == nullptr)
                return;
            item->t = t;
            item->skipped = skipped;
            if (!skipped) {
                if (out.deliversAtOnce())
                    item->view = *image;
                else
                    copyPicture(*image, *item);
            }
            if (!out.send())
                return;
        }
    });

    Schedule schedule(settings);
    bool skippedFrameDue = false;
    runner.stage(decoded, found, [&](DecodedFrame& in, common::Sender<FoundFaces>& out) {
        const Due due = schedule.dueAt(in.t);
        if (in.skipped) {
            skippedFrameDue = due.any();
            return skippedFrameDue ? common::Flow::stop : common::Flow::next;
        }
        if (!due.any())
            return common::Flow::next;
        platform::Result<std::vector<FaceObservation>> faces =
            detector.findFaces(due.request(), in.view, settings.orientation);
        if (!faces)
            return common::Flow::next;  // the same slots are due again on the next frame
        schedule.advance(due, in.t);
        nextFace.store(schedule.nextFace(), std::memory_order_release);
        nextExpression.store(schedule.nextExpression(), std::memory_order_release);
        FoundFaces* item = out.slot();
        if (item == nullptr)
            return common::Flow::stop;
        item->t = in.t;
        item->due = due;
        item->pixels.swap(in.pixels);
        item->view = in.view;
        item->faces = std::move(*faces);
        out.send();
        return common::Flow::next;
    });

    Collector collector(settings.orientedSize);
    runner.sink(found, [&](FoundFaces& item) {
        detector.describeFaces(item.due.request(), item.view, settings.orientation, item.faces);
        collector.add(item.t, item.due, item.faces);
        return common::Flow::next;
    });

    // Exceptions from the stages come out here, once every thread has ended.
    runner.run();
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
    return analyseInStages(reader, detector, settings, output, progress);
}

}  // namespace camera_analysis

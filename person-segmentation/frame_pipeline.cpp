#include "person-segmentation/frame_pipeline.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/stage_runner.h"

namespace person_segmentation {

namespace {

namespace seg = platform::segmentation;
using common::Flow;

// Network inputs and records in flight (per network): one in each stage and one waiting
// between two stages, so that no stage waits for another's next item. Their size
// depends on the network and the record, not on the video's frames.
constexpr std::size_t kInputsInFlight = 3;
constexpr std::size_t kRecordsInFlight = 3;

// A taken frame made ready for the network.
struct PreparedFrame {
    double seconds = 0;
    bool prepared = false;
    std::vector<float> input;
};

// A frame on its way to the writer. Until the first segmentation succeeds, the network
// stage passes each frame through the mask keeper in frame order, whose failure rule may
// end the run, and the record carries the record mask. From then on the keeper can no
// longer end the run, so it moves behind the network: the record carries the frame's
// own mask and the writer resamples it, still in frame order.
struct Record {
    double seconds = 0;
    bool kept = false;  // `mask` is the record mask; else the frame's own, width x height,
                        // and empty when its segmentation failed
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> mask;
};

// Copies the frame's own mask into `record`, rows without padding; a mask that cannot be
// resampled is kept as what it amounts to, a failed segmentation (no mask).
void holdFrameMask(const std::optional<seg::MaskView>& mask, Record& record) {
    record.kept = false;
    record.mask.clear();
    if (!mask || !mask->holdsPicture())
        return;
    record.width = mask->width;
    record.height = mask->height;
    const auto rowBytes = static_cast<std::size_t>(mask->width);
    record.mask.resize(rowBytes * static_cast<std::size_t>(mask->height));
    for (int y = 0; y < mask->height; ++y) {
        std::copy_n(mask->data + static_cast<std::size_t>(y) * mask->bytesPerRow, rowBytes,
                    record.mask.data() + static_cast<std::size_t>(y) * rowBytes);
    }
}

std::optional<seg::MaskView> segmentWith(seg::PersonSegmenter& network,
                                         const PreparedFrame& frame) {
    if (!frame.prepared)
        return std::nullopt;
    return network.segment(frame.input);
}

}  // namespace

Schedule scheduleFor(int processors, seg::Quality quality) {
    return processors >= 4 && quality == seg::Quality::accurate ? Schedule::twoNetworks
                                                                : Schedule::pipelined;
}

std::optional<common::ToolFailure> streamMasks(const FrameStages& s, Schedule schedule) {
    const std::array<seg::PersonSegmenter*, 2> networks{&s.segmenter, s.secondSegmenter};
    const std::size_t networkCount =
        schedule == Schedule::twoNetworks && s.secondSegmenter != nullptr ? 2 : 1;
    common::StageRunner runner(schedule == Schedule::oneStageAtATime ? common::Threads::one
                                                                     : common::Threads::perStage);
    auto& inputs = runner.hop<PreparedFrame>(kInputsInFlight, [&](PreparedFrame& frame) {
        frame.input.resize(s.segmenter.inputSize());
    });
    auto& records = runner.hop<Record>(kRecordsInFlight);

    // Whether the network stage still owns the keeper: read and written only in the
    // network's in-order turns; once it is false, the writer owns the keeper.
    bool keeping = true;
    // The failure that ended the run, from the network's turns or from the writer (never
    // both: the writer meets the keeper only after the network has let it go).
    std::optional<common::ToolFailure> networkFailure;
    std::optional<common::ToolFailure> writerFailure;

    // Decoding, taking and preparing.
    runner.source(inputs, [&](common::Sender<PreparedFrame>& out) {
        while (out.wanted()) {
            auto frame = s.reader.next();
            if (!frame)
                return;
            if (!s.taker.takes(*frame))
                continue;
            PreparedFrame* slot = out.slot();
            if (slot == nullptr)
                return;
            slot->seconds = frame->presentationSeconds;
            slot->prepared = s.segmenter.prepare(*frame, s.orientation, slot->input);
            if (!out.send())
                return;
        }
    });

    // The network, and the record masks while the failure rule may still end the run.
    // Until the keeper is settled, each frame is segmented in its turn, so that no frame
    // past the one that ends the run is segmented; then the frames are segmented side by
    // side and only their masks are kept in order.
    runner.parallel(
        inputs, records, networkCount,
        [&](std::size_t worker, PreparedFrame& in, Record& record, common::InOrder& order) {
            seg::PersonSegmenter& network = *networks[worker];
            record.seconds = in.seconds;
            bool segmented = false;
            const Flow flow = order.run([&] {
                if (!keeping)
                    return Flow::next;
                segmented = true;
                const auto mask = segmentWith(network, in);
                networkFailure = s.keeper.next(mask ? &*mask : nullptr);
                if (networkFailure)
                    return Flow::stop;
                keeping = !s.keeper.settled();
                record.kept = true;
                record.mask.assign(s.keeper.mask().begin(), s.keeper.mask().end());
                return Flow::next;
            });
            if (flow == Flow::stop || segmented)
                return flow;
            holdFrameMask(segmentWith(network, in), record);
            return Flow::next;
        });

    // Writing the records, resolving the frame masks once the keeper is settled.
    runner.sink(records, [&](Record& record) {
        if (record.kept) {
            s.writer.write(record.seconds, record.mask);
            return Flow::next;
        }
        const seg::MaskView own{record.mask.data(), record.width, record.height, record.width};
        // A settled keeper ends no run; should it, the run ends here, as at this frame on
        // one thread.
        writerFailure = s.keeper.next(record.mask.empty() ? nullptr : &own);
        if (writerFailure)
            return Flow::stop;
        s.writer.write(record.seconds, s.keeper.mask());
        return Flow::next;
    });

    // A stage's exception comes out here after the records of the frames before it.
    runner.run();
    return writerFailure ? writerFailure : networkFailure;
}

}  // namespace person_segmentation

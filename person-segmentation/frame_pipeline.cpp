#include "person-segmentation/frame_pipeline.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "common/bounded_handoff.h"

namespace person_segmentation {

namespace {

namespace seg = platform::segmentation;

std::optional<Failure> oneStageAtATime(const FrameStages& s) {
    std::vector<float> input(s.segmenter.inputSize());
    while (auto frame = s.reader.next()) {
        if (!s.taker.takes(*frame))
            continue;
        std::optional<seg::MaskView> mask;
        if (s.segmenter.prepare(*frame, s.orientation, input))
            mask = s.segmenter.segment(input);
        if (auto failure = s.keeper.next(mask ? &*mask : nullptr))
            return failure;
        s.writer.write(frame->presentationSeconds, s.keeper.mask());
    }
    return std::nullopt;
}

// Network inputs and records in flight: one in each stage and one waiting between two
// stages, so that no stage waits for another's next item. Their size depends on the
// network and the record, not on the video's frames.
constexpr std::size_t kInputsInFlight = 3;
constexpr std::size_t kRecordsInFlight = 3;

// A taken frame made ready for the network, or the exception that reading threw.
struct PreparedFrame {
    double seconds = 0;
    bool prepared = false;
    std::vector<float> input;
    std::exception_ptr error;
};

// A frame on its way to the writer. Until the first segmentation succeeds, the network
// stage passes each frame through the mask keeper, whose failure rule may end the run,
// and the record carries the record mask. From then on the keeper can no longer end the
// run, so it moves behind the network: the record carries the frame's own mask and the
// writer resamples it, still in frame order.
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

class Pipeline {
  public:
    explicit Pipeline(const FrameStages& stages) : s_(stages) {
        for (std::size_t i = 0; i < kInputsInFlight; ++i) {
            PreparedFrame frame;
            frame.input.resize(s_.segmenter.inputSize());
            freeInputs_.put(std::move(frame));
        }
        for (std::size_t i = 0; i < kRecordsInFlight; ++i)
            freeRecords_.put(Record{});
    }

    // Starts the reading and writing threads; false when the system has none to give,
    // before any frame was read.
    bool start() {
        try {
            writing_ = std::thread([this] { write(); });
        } catch (const std::system_error&) {
            return false;
        }
        try {
            reading_ = std::thread([this] { read(); });
        } catch (const std::system_error&) {
            readyRecords_.close();
            writing_.join();
            return false;
        }
        return true;
    }

    // Runs the network on the calling thread until the other stages are done.
    std::optional<Failure> run() {
        segment();
        reading_.join();
        writing_.join();
        // The writer stops at the first record it cannot write or resolve: whatever the
        // network met later comes after it.
        if (writeError_)
            std::rethrow_exception(writeError_);
        if (writerFailure_)
            return writerFailure_;
        if (networkError_)
            std::rethrow_exception(networkError_);
        return failure_;
    }

  private:
    // Decoding, taking and preparing, on its own thread.
    void read() {
        try {
            while (!stopped_) {
                auto frame = s_.reader.next();
                if (!frame)
                    break;
                if (!s_.taker.takes(*frame))
                    continue;
                auto slot = freeInputs_.take();
                if (!slot)
                    break;
                slot->seconds = frame->presentationSeconds;
                slot->prepared = s_.segmenter.prepare(*frame, s_.orientation, slot->input);
                if (!readyInputs_.put(std::move(*slot)))
                    break;
            }
        } catch (...) {
            PreparedFrame failed;
            failed.error = std::current_exception();
            readyInputs_.put(std::move(failed));
        }
        readyInputs_.close();
    }

    // The network, and the record masks while the failure rule may still end the run,
    // on the calling thread.
    void segment() {
        // Whether this stage still owns the keeper; once it is settled, the writer does.
        bool keeping = true;
        try {
            while (auto item = readyInputs_.take()) {
                if (item->error)
                    std::rethrow_exception(item->error);
                std::optional<seg::MaskView> mask;
                if (item->prepared)
                    mask = s_.segmenter.segment(item->input);
                const double seconds = item->seconds;
                freeInputs_.put(std::move(*item));
                const bool kept = keeping;
                if (kept) {
                    failure_ = s_.keeper.next(mask ? &*mask : nullptr);
                    if (failure_)
                        break;
                    keeping = !s_.keeper.settled();
                }
                auto record = freeRecords_.take();
                if (!record)
                    break;
                record->seconds = seconds;
                if (kept) {
                    record->kept = true;
                    record->mask.assign(s_.keeper.mask().begin(), s_.keeper.mask().end());
                } else {
                    holdFrameMask(mask, *record);
                }
                if (!readyRecords_.put(std::move(*record)))
                    break;
            }
        } catch (...) {
            networkError_ = std::current_exception();
        }
        // The records made so far are still written; reading ends.
        readyRecords_.close();
        stopReading();
    }

    // Writing the records, on its own thread.
    void write() {
        while (auto record = readyRecords_.take()) {
            try {
                if (record->kept) {
                    s_.writer.write(record->seconds, record->mask);
                } else {
                    const seg::MaskView own{record->mask.data(), record->width, record->height,
                                            record->width};
                    // A settled keeper ends no run; should it, the run ends here, as
                    // at this frame on one thread.
                    writerFailure_ = s_.keeper.next(record->mask.empty() ? nullptr : &own);
                    if (writerFailure_) {
                        stopWriting();
                        return;
                    }
                    s_.writer.write(record->seconds, s_.keeper.mask());
                }
            } catch (...) {
                writeError_ = std::current_exception();
                stopWriting();
                return;
            }
            freeRecords_.put(std::move(*record));
        }
    }

    void stopWriting() {
        stopReading();
        readyRecords_.cancel();
        freeRecords_.cancel();
    }

    void stopReading() {
        stopped_ = true;
        freeInputs_.cancel();
        readyInputs_.cancel();
    }

    const FrameStages& s_;
    std::thread reading_;
    std::thread writing_;
    common::BoundedHandoff<PreparedFrame> freeInputs_{kInputsInFlight};
    common::BoundedHandoff<PreparedFrame> readyInputs_{kInputsInFlight};
    common::BoundedHandoff<Record> freeRecords_{kRecordsInFlight};
    common::BoundedHandoff<Record> readyRecords_{kRecordsInFlight};
    std::atomic<bool> stopped_ = false;  // no more frames are wanted
    // Each set by one stage and read after its thread was joined.
    std::optional<Failure> failure_;
    std::optional<Failure> writerFailure_;
    std::exception_ptr networkError_;
    std::exception_ptr writeError_;
};

}  // namespace

std::optional<Failure> streamMasks(const FrameStages& stages, Schedule schedule) {
    if (schedule == Schedule::pipelined) {
        Pipeline pipeline(stages);
        if (pipeline.start())
            return pipeline.run();
    }
    // Asked for, or no threads to be had: the same output from the calling thread.
    return oneStageAtATime(stages);
}

}  // namespace person_segmentation

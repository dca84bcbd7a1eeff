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

struct Record {
    double seconds = 0;
    std::vector<std::uint8_t> mask;
};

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
        // The writer stops at the first record it cannot write: whatever the network
        // met later comes after it.
        if (writeError_)
            std::rethrow_exception(writeError_);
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

    // The network and the record masks, on the calling thread.
    void segment() {
        try {
            while (auto item = readyInputs_.take()) {
                if (item->error)
                    std::rethrow_exception(item->error);
                std::optional<seg::MaskView> mask;
                if (item->prepared)
                    mask = s_.segmenter.segment(item->input);
                failure_ = s_.keeper.next(mask ? &*mask : nullptr);
                const double seconds = item->seconds;
                freeInputs_.put(std::move(*item));
                if (failure_)
                    break;
                auto record = freeRecords_.take();
                if (!record)
                    break;
                record->seconds = seconds;
                record->mask.assign(s_.keeper.mask().begin(), s_.keeper.mask().end());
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
                s_.writer.write(record->seconds, record->mask);
            } catch (...) {
                writeError_ = std::current_exception();
                stopReading();
                readyRecords_.cancel();
                freeRecords_.cancel();
                return;
            }
            freeRecords_.put(std::move(*record));
        }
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

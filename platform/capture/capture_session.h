// Recording from a capture device: a session that joins the device's input to video and
// sound data outputs, which hand every captured sample to a delegate on its queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/capture_device.h"
#include "platform/failure.h"
#include "platform/media/sample_buffer.h"
#include "platform/task_queue.h"

namespace platform::capture {

using media::SampleBufferPtr;

enum class OutputKind { video, audio };

class CaptureDataOutput;

// Receives the samples of the outputs it was set on, always on the queue given with it.
class SampleBufferDelegate {
  public:
    virtual ~SampleBufferDelegate() = default;
    virtual void captureOutput(const CaptureDataOutput& output, const SampleBufferPtr& sample) = 0;
};

// A video or sound data output. Configured on the main thread before capture starts;
// the session then calls deliver() from its capture threads. Video frames arrive as
// BGRA pixel buffers, and every one is delivered: none is thrown away while the
// delegate is busy (the delegate decides what to drop).
class CaptureDataOutput {
  public:
    explicit CaptureDataOutput(OutputKind kind) : kind_(kind) {}
    OutputKind kind() const { return kind_; }

    // `delegate` and `queue` must outlive the session's capture.
    void setSampleBufferDelegate(SampleBufferDelegate* delegate, TaskQueue* queue) {
        delegate_ = delegate;
        queue_ = queue;
    }
    // Hands `sample` to the delegate on its queue; nothing without a delegate.
    void deliver(SampleBufferPtr sample) const {
        if (delegate_ == nullptr || queue_ == nullptr) {
            return;
        }
        queue_->async(
            [this, sample = std::move(sample)] { delegate_->captureOutput(*this, sample); });
    }

  private:
    OutputKind kind_;
    SampleBufferDelegate* delegate_ = nullptr;
    TaskQueue* queue_ = nullptr;
};

class CaptureDeviceInput {
  public:
    virtual ~CaptureDeviceInput() = default;
    // The media type of each of the input's ports (kMediaTypeVideo, kMediaTypeSound, ...).
    virtual std::vector<std::uint32_t> portMediaTypes() const = 0;
};

class CaptureSession {
  public:
    virtual ~CaptureSession() = default;
    virtual void beginConfiguration() = 0;
    virtual void commitConfiguration() = 0;
    virtual bool canAddInput(const CaptureDeviceInput& input) const = 0;
    virtual void addInput(std::shared_ptr<CaptureDeviceInput> input) = 0;
    virtual bool canAddOutput(const CaptureDataOutput& output) const = 0;
    virtual void addOutput(std::shared_ptr<CaptureDataOutput> output) = 0;
    // Returns once capture runs.
    virtual void startRunning() = 0;
    // Returns once capture has stopped: no sample is delivered after that.
    virtual void stopRunning() = 0;
};

// The recording side of the capture service.
class CaptureMedia {
  public:
    virtual ~CaptureMedia() = default;
    // The input that records `device`; on failure, the service's description.
    virtual Result<std::shared_ptr<CaptureDeviceInput>> makeDeviceInput(
        const DevicePtr& device) = 0;
    virtual std::unique_ptr<CaptureSession> makeSession() = 0;
    // `handler` runs on the main run loop for every device that is disconnected, for the
    // life of the process.
    virtual void observeDeviceDisconnected(std::function<void(DevicePtr)> handler) = 0;
};

}  // namespace platform::capture

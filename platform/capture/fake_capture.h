// A capture service for tests: the test delivers samples by hand through the outputs
// the session was given.
#pragma once

#include "platform/capture/capture_session.h"

namespace platform::capture {

struct FakeCaptureConfig {
    std::optional<std::string> inputError;
    bool refuseInput = false;
    bool refuseVideoOutput = false;
    bool refuseAudioOutput = false;
    bool hasSound = true;
};

class FakeDeviceInput final : public CaptureDeviceInput {
  public:
    explicit FakeDeviceInput(bool sound) : sound_(sound) {}
    std::vector<std::uint32_t> portMediaTypes() const override {
        return sound_ ? std::vector<std::uint32_t>{kMediaTypeVideo, kMediaTypeSound}
                      : std::vector<std::uint32_t>{kMediaTypeVideo};
    }

  private:
    bool sound_;
};

struct FakeSessionState {
    std::vector<std::shared_ptr<CaptureDataOutput>> outputs;
    bool running = false;
    bool stopped = false;
};

class FakeCaptureSession final : public CaptureSession {
  public:
    FakeCaptureSession(const FakeCaptureConfig& config, FakeSessionState& state)
        : config_(config), state_(state) {}
    void beginConfiguration() override {}
    void commitConfiguration() override {}
    bool canAddInput(const CaptureDeviceInput&) const override { return !config_.refuseInput; }
    void addInput(std::shared_ptr<CaptureDeviceInput>) override {}
    bool canAddOutput(const CaptureDataOutput& o) const override {
        return o.kind() == OutputKind::video ? !config_.refuseVideoOutput
                                             : !config_.refuseAudioOutput;
    }
    void addOutput(std::shared_ptr<CaptureDataOutput> o) override {
        state_.outputs.push_back(std::move(o));
    }
    void startRunning() override { state_.running = true; }
    void stopRunning() override {
        state_.running = false;
        state_.stopped = true;
    }

  private:
    const FakeCaptureConfig& config_;
    FakeSessionState& state_;
};

class FakeCaptureMedia final : public CaptureMedia {
  public:
    Result<std::shared_ptr<CaptureDeviceInput>> makeDeviceInput(const DevicePtr&) override {
        if (config.inputError) {
            return Failure{*config.inputError};
        }
        return std::make_shared<FakeDeviceInput>(config.hasSound);
    }
    std::unique_ptr<CaptureSession> makeSession() override {
        session = FakeSessionState{};  // the test follows the newest session
        return std::make_unique<FakeCaptureSession>(config, session);
    }
    void observeDeviceDisconnected(std::function<void(DevicePtr)> h) override {
        handlers.push_back(std::move(h));
    }
    // The session's output of `kind`, or null when it was not added.
    const CaptureDataOutput* output(OutputKind kind) const {
        for (const auto& o : session.outputs) {
            if (o->kind() == kind) {
                return o.get();
            }
        }
        return nullptr;
    }
    FakeCaptureConfig config;
    FakeSessionState session;
    std::vector<std::function<void(DevicePtr)>> handlers;
};

}  // namespace platform::capture

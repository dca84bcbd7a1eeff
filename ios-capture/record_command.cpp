#include "ios-capture/record_command.h"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>

#include "common/line_output.h"
#include "ios-capture/device_discovery.h"
#include "ios-capture/exit_status.h"
#include "ios-capture/process_end.h"
#include "ios-capture/record_config.h"
#include "ios-capture/recorder.h"
#include "platform/media_writer/output_path.h"
#include "platform/serial_queue.h"
#include "platform/signals/termination_signals.h"
#include "platform/stdin_lines.h"

namespace ios_capture {
namespace {

constexpr const char* kConfigurationError =
    "IOS_CAPTURE_FAILED: expected record '<json config>' with deviceId and outputPath";
constexpr double kDeviceWaitSeconds = 6;
constexpr double kNoFramesSeconds = 10;

// The output file's path as the success line shows it: relative paths are taken from the
// working directory.
std::string absoluteOutputPath(const std::string& outputPath) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(outputPath, error);
    return error ? outputPath : absolute.string();
}

}  // namespace

int runRecord(ToolState& state, const std::string& configuration) {
    const auto config = parseRecordConfiguration(configuration);
    if (!config) {
        common::writeLine(STDERR_FILENO, kConfigurationError);
        return kExitUsage;
    }
    allowScreenCaptureDevices(state);
    const int access = state.system.authorizationStatus(platform::capture::kMediaTypeVideo);
    if (access == platform::capture::AuthorizationStatus::restricted ||
        access == platform::capture::AuthorizationStatus::denied) {
        common::writeLine(STDERR_FILENO, "CAMERA_PERMISSION_DENIED");
        return kExitCameraDenied;
    }

    state.device.reset();
    spin(state, kDeviceWaitSeconds, [&] {
        state.device.reset();
        for (auto& device : iosDevices(state)) {
            if (device->uniqueID() == config->deviceId) {
                state.device = device;
                break;
            }
        }
        return state.device != nullptr;
    });
    if (!state.device) {
        common::writeLine(STDERR_FILENO, "IOS_DEVICE_NOT_FOUND");
        return kExitDeviceNotFound;
    }
    platform::capture::CaptureMedia* media = state.system.media();
    if (media == nullptr) {
        common::writeLine(STDERR_FILENO, "IOS_CAPTURE_FAILED: Cannot add device input");
        return kExitCaptureFailed;
    }
    // Only a regular file, or nothing, may be replaced by the recording: a device node, a
    // FIFO, a socket or a folder at the path fails here, before capture starts.
    const std::string outputPath = absoluteOutputPath(config->outputPath);
    if (auto refusal = platform::media_writer::outputPathRefusal(outputPath)) {
        common::writeLine(STDERR_FILENO, "IOS_CAPTURE_FAILED: " + refusal->description);
        return kExitCaptureFailed;
    }

    // From here on the process ends only through `ending`. Lives until the process ends,
    // like everything below: every ending is an immediate exit.
    ProcessEnd ending;
    // Blocked before the first thread starts, so that no thread takes them instead.
    std::function<void()> finishBySignal;
    platform::handleTerminationSignalsOn(state.mainLoop, [&finishBySignal] { finishBySignal(); });
    platform::SerialQueue queue("tessaloop.ios.capture");
    auto writers = platform::media_writer::makeFfmpegWriterFactory();
    platform::RunLoop& mainLoop = state.mainLoop;
    std::function<void(const std::optional<std::string>&)> finish;
    // A host that stopped reading gets no status line, and the recording goes on.
    auto printLine = [](const std::string& line) { common::writeLine(STDOUT_FILENO, line); };
    Recorder recorder(outputPath,
                      RecorderServices{*media, *writers, mainLoop.clock(), queue, printLine,
                                       [&ending](const common::ToolFailure& failure) {
                                           ending.end(failure.status, {failure.message});
                                       },
                                       [&mainLoop, &finish] {
                                           mainLoop.async([&finish] { finish(std::nullopt); });
                                       }});
    if (auto error = recorder.start(state.device)) {
        ending.end(kExitCaptureFailed, {"IOS_CAPTURE_FAILED: " + *error});
    }

    // Main thread: stops capture, completes the file and reports. Never returns.
    finish = [&](const std::optional<std::string>& reason) {
        recorder.stopCapture();
        std::promise<void> finished;
        queue.async([&] { recorder.finishOnQueue([&] { finished.set_value(); }); });
        finished.get_future().wait();
        std::vector<std::string> errors;
        if (reason) {
            errors.push_back(*reason);
        }
        if (recorder.started() && recorder.hasWriter() &&
            recorder.writerStatus() == platform::media_writer::WriterStatus::completed) {
            ending.end(kExitOk, errors, "Recording stopped. Output path: " + outputPath);
        }
        errors.push_back("IOS_CAPTURE_FAILED: " +
                         recorder.writerError().value_or("no frames were recorded"));
        ending.end(kExitNotCompleted, errors);
    };

    const std::string deviceId = config->deviceId;
    media->observeDeviceDisconnected([&, deviceId](const platform::capture::DevicePtr& device) {
        if (device && device->uniqueID() == deviceId) {
            finish("IOS_DEVICE_DISCONNECTED");
        }
    });

    state.mainLoop.addTimer(kNoFramesSeconds, [&] {
        queue.async([&] {
            if (!recorder.started()) {
                ending.end(kExitNoFrames, {"IOS_DEVICE_NO_FRAMES"});
            }
        });
    });

    // A host that ends the recording by signal still gets a finished file.
    finishBySignal = [&finish] { finish(std::nullopt); };

    // The control channel. `stopped` belongs to the reader thread.
    auto stopped = std::make_shared<bool>(false);
    auto requestFinish = [&mainLoop, &finish] {
        mainLoop.async([&finish] { finish(std::nullopt); });
    };
    platform::startLineReader(
        STDIN_FILENO,
        [&recorder, stopped, requestFinish](std::string line) {
            if (*stopped) {
                return;
            }
            switch (controlCommand(line)) {
                case ControlCommand::pause:
                    recorder.setPaused(true);
                    break;
                case ControlCommand::resume:
                    recorder.setPaused(false);
                    break;
                case ControlCommand::stop:
                    *stopped = true;
                    requestFinish();
                    break;
                case ControlCommand::ignored:
                    break;
            }
        },
        [stopped, requestFinish] {
            if (!*stopped) {
                requestFinish();
            }
        });

    state.mainLoop.run();
    return kExitOk;
}

}  // namespace ios_capture

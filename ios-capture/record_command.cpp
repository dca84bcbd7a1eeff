#include "ios-capture/record_command.h"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>

#include "common/line_output.h"
#include "ios-capture/device_discovery.h"
#include "ios-capture/process_end.h"
#include "ios-capture/record_config.h"
#include "ios-capture/recorder.h"
#include "platform/serial_queue.h"
#include "platform/signals/termination_signals.h"
#include "platform/stdin_lines.h"

namespace ioscapture {
namespace {

constexpr const char* kConfigurationError =
    "IOS_CAPTURE_FAILED: expected record '<json config>' with deviceId and outputPath";
constexpr double kDeviceWaitSeconds = 6;
constexpr double kNoFramesSeconds = 10;

// The output file's path as the success line shows it: relative paths are taken from the
// working directory.
std::string outputFilePath(const std::string& path) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.string();
}

}  // namespace

int runRecord(ToolState& state, const std::string& configuration) {
    const auto config = parseRecordConfiguration(configuration);
    if (!config) {
        common::writeLine(STDERR_FILENO, kConfigurationError);
        return 2;
    }
    allowScreenCaptureDevices(state);
    const int access = state.system.authorizationStatus(platform::capture::kMediaTypeVideo);
    if (access == 1 || access == 2) {
        common::writeLine(STDERR_FILENO, "CAMERA_PERMISSION_DENIED");
        return 5;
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
        return 3;
    }
    platform::capture::CaptureMedia* media = state.system.media();
    if (media == nullptr) {
        common::writeLine(STDERR_FILENO, "IOS_CAPTURE_FAILED: Cannot add device input");
        return 6;
    }

    // From here on the process ends only through `ending`. Lives until the process ends,
    // like everything below: every ending is an immediate exit.
    ProcessEnd ending;
    // Blocked before the first thread starts, so that no thread takes them instead.
    std::function<void()> finishBySignal;
    platform::handleTerminationSignalsOn(state.mainLoop, [&finishBySignal] { finishBySignal(); });
    platform::SerialQueue queue("tessaloop.ios.capture");
    auto writers = platform::media_writer::makeFfmpegWriterFactory();
    const std::string path = outputFilePath(config->outputPath);
    Recorder recorder(
        path, RecorderServices{
                  *media, *writers, state.mainLoop.clock(), queue,
                  [](const std::string& line) { common::writeLine(STDOUT_FILENO, line); },
                  [&ending](const std::string& line, int status) { ending.end(status, {line}); }});
    if (auto error = recorder.start(state.device)) {
        ending.end(6, {"IOS_CAPTURE_FAILED: " + *error});
    }

    // Main thread: stops capture, completes the file and reports. Never returns.
    auto finish = [&](const std::optional<std::string>& reason) {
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
            ending.end(0, errors, "Recording stopped. Output path: " + path);
        }
        errors.push_back("IOS_CAPTURE_FAILED: " +
                         recorder.writerError().value_or("no frames were recorded"));
        ending.end(7, errors);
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
                ending.end(4, {"IOS_DEVICE_NO_FRAMES"});
            }
        });
    });

    // A host that ends the recording by signal still gets a finished file.
    finishBySignal = [&finish] { finish(std::nullopt); };

    // The control channel. `stopped` belongs to the reader thread.
    auto stopped = std::make_shared<bool>(false);
    platform::RunLoop& mainLoop = state.mainLoop;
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
    return 0;
}

}  // namespace ioscapture

#include "ios-capture/record_config.h"

#include "common/json.h"

namespace ios_capture {

std::optional<RecordConfiguration> parseRecordConfiguration(std::string_view argument) {
    auto document = common::json::readDocument(argument);
    if (!document || !document->isObject()) {
        return std::nullopt;
    }
    const common::json::Value* deviceId = document->find("deviceId");
    const common::json::Value* outputPath = document->find("outputPath");
    if (deviceId == nullptr || !deviceId->isString() || outputPath == nullptr ||
        !outputPath->isString()) {
        return std::nullopt;
    }
    return RecordConfiguration{*deviceId->asString(), *outputPath->asString()};
}

ControlCommand controlCommand(std::string_view line) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const auto first = line.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return ControlCommand::ignored;
    }
    const auto trimmed = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
    if (trimmed == "pause") {
        return ControlCommand::pause;
    }
    if (trimmed == "resume") {
        return ControlCommand::resume;
    }
    if (trimmed == "stop") {
        return ControlCommand::stop;
    }
    return ControlCommand::ignored;
}

}  // namespace ios_capture

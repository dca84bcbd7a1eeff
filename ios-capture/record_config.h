// The record command's configuration argument and its control lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ios_capture {

struct RecordConfiguration {
    std::string deviceId;
    std::string outputPath;
};

// A JSON object with a string "deviceId" and a string "outputPath" (other keys ignored);
// nullopt for anything else.
std::optional<RecordConfiguration> parseRecordConfiguration(std::string_view argument);

enum class ControlCommand { pause, resume, stop, ignored };

// The command a line of standard input carries, after trimming white space and line
// breaks at both ends; the comparison is exact.
ControlCommand controlCommand(std::string_view line);

}  // namespace ios_capture

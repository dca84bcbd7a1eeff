// The one way a recording process ends: its last lines, then the exit status. Several
// threads may ask at about the same time (a finish and the no-frames check, say); the
// first one decides, and any later caller waits for the process to end.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace ios_capture {

class ProcessEnd {
  public:
    // Writes `errorLines` to standard error, then `outputLine` (if any) to standard output,
    // each line in one write, and ends the process with `status` at once. Never returns.
    [[noreturn]] void end(int status, const std::vector<std::string>& errorLines,
                          const std::optional<std::string>& outputLine = std::nullopt);

  private:
    std::atomic<bool> ending_{false};
};

}  // namespace ios_capture

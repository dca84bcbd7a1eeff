// Where the camera-analysis run's bytes go: the document to standard output, progress
// and the error message to standard error.
#pragma once

#include <string_view>

namespace camera_analysis {

class ToolOutput {
  public:
    virtual ~ToolOutput() = default;
    virtual void writeDocument(std::string_view bytes) = 0;
    // Writes `text` and a line feed as one line, flushed.
    virtual void writeErrorLine(std::string_view text) = 0;
};

}  // namespace camera_analysis

// Reading a mapped file that was cut short beneath the process raises SIGBUS, which would
// end it at once without a word. A tool that promises one line and a status on every way
// out says beforehand what to print should that happen.
#pragma once

#include <signal.h>

#include <string>

namespace platform {

// While the object lives, a SIGBUS raised by reading past the end of a mapped file ends
// the process from whichever thread it reached: `line` is written to standard output and
// the process exits with `status`, both by async-signal-safe calls, without running exit
// handlers. Any other SIGBUS keeps its default action. At most one object at a time.
class MappedFileFaultAnswer {
  public:
    MappedFileFaultAnswer(std::string line, int status);
    ~MappedFileFaultAnswer();
    MappedFileFaultAnswer(const MappedFileFaultAnswer&) = delete;
    MappedFileFaultAnswer& operator=(const MappedFileFaultAnswer&) = delete;

    // Called by the tool before it prints its own answer, so that only one is printed:
    // true when the output is the caller's (a fault from now on waits for the process to
    // end); false when a fault's answer is already being given, and the process is ending.
    bool claimOutput();

  private:
    static void handle(int signal, siginfo_t* info, void* context);

    const std::string line_;
    const int status_;
    struct sigaction previous_ {};
};

}  // namespace platform

// Running a built tool as a child process from an end-to-end test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sample_media.h"

namespace test_support {

// Path of a built tool in the build's bin/ folder.
std::string toolPath(const std::string& name);
// Path of a file in the source tree.
std::string sourcePath(const std::string& relative);
// The program `name` as found through $PATH (run() does not search it); `name` itself
// when no folder of $PATH holds it.
std::string programPath(const std::string& name);

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;                 // exit status, or -1 when killed by a signal
    int signal = 0;                  // the terminating signal, if any
    double seconds = 0;              // wall-clock time from start to exit
    long peakResidentKilobytes = 0;  // the largest resident set of the child (or a child it reaped)
};

struct RunOptions {
    std::string input;                          // written to standard input, then closed
    std::map<std::string, std::string> setEnv;  // added to (or replacing in) the environment
    std::vector<std::string> unsetEnv;          // removed from the environment
    std::chrono::milliseconds timeout{300000};  // killed with SIGKILL after this
    // The child starts with SIGPIPE and SIGHUP at their default actions, as a host's
    // children do, instead of inheriting the test's ignored SIGPIPE.
    bool defaultSignalActions = false;
};

// Runs `argv` (argv[0] is the program path) to completion.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A running child with pipes to its three standard streams, for tools that run until told.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const RunOptions& options = {});
    ~Child();  // kills and reaps the child if still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Writes to the child's standard input.
    void write(const std::string& bytes);
    void closeInput();
    // Stops reading the child's standard output, as a host that went away would.
    void closeOutput();
    void signal(int sig);
    // Reads standard output until a whole line is available; nullopt on timeout or EOF.
    // The line is returned without its line feed.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Waits for exit, collecting the rest of both streams into the result.
    RunResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));
    // Everything read from standard output so far, lines already returned included.
    const std::string& outSoFar() const { return out_; }

  private:
    void pump(int timeoutMs);

    pid_t pid_ = -1;
    int inFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::size_t outConsumed_ = 0;
    std::string err_;
    std::chrono::steady_clock::time_point started_;
    bool reaped_ = false;
    RunResult result_;
};

}  // namespace test_support

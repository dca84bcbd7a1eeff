#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test_support {

std::string toolPath(const std::string& name) {
    return std::string(TOOLS_BIN_DIR) + "/" + name;
}
std::string sourcePath(const std::string& relative) {
    return std::string(TOOLS_SOURCE_DIR) + "/" + relative;
}

std::string programPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return name;
}

namespace {

std::vector<std::string> buildEnvironment(const RunOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& name : options.unsetEnv) {
        env.erase(name);
    }
    for (const auto& [name, value] : options.setEnv) {
        env[name] = value;
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : env) {
        result.push_back(name + "=" + value);
    }
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const RunOptions& options) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = buildEnvironment(options);
    auto argp = pointers(args);
    auto envp = pointers(env);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.defaultSignalActions) {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGHUP);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    }
    started_ = std::chrono::steady_clock::now();
    const int rc =
        posix_spawn(&pid_, args[0].c_str(), &actions, &attributes, argp.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    inFd_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
    if (rc != 0) {
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (!options.input.empty()) {
        write(options.input);
    }
}

Child::~Child() {
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    for (int fd : {inFd_, outFd_, errFd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void Child::write(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && inFd_ >= 0) {
        const ssize_t n = ::write(inFd_, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        at += static_cast<std::size_t>(n);
    }
}

void Child::closeInput() {
    if (inFd_ >= 0) {
        close(inFd_);
        inFd_ = -1;
    }
}

void Child::closeOutput() {
    if (outFd_ >= 0) {
        close(outFd_);
        outFd_ = -1;
    }
}

void Child::signal(int sig) {
    if (!reaped_ && pid_ > 0 && sig != 0) {
        kill(pid_, sig);
    }
}

// Reads whatever both pipes have within `timeoutMs`.
void Child::pump(int timeoutMs) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) {
        return;
    }
    if (poll(fds, 2, timeoutMs) <= 0) {
        return;
    }
    char buffer[65536];
    int* fdsRef[2] = {&outFd_, &errFd_};
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0 && fds[i].revents != 0) {
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(*fdsRef[i]);
                *fdsRef[i] = -1;
            }
        }
    }
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto newline = out_.find('\n', outConsumed_);
        if (newline != std::string::npos) {
            std::string line = out_.substr(outConsumed_, newline - outConsumed_);
            outConsumed_ = newline + 1;
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || outFd_ < 0) {
            return std::nullopt;
        }
        pump(static_cast<int>(left.count()));
    }
}

RunResult Child::wait(std::chrono::milliseconds timeout) {
    if (reaped_) {
        return result_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool killed = false;
    while (true) {
        pump(20);
        rusage usage{};
        const pid_t done = wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) {
            result_.peakResidentKilobytes = usage.ru_maxrss;
            break;
        }
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            killed = true;
        }
    }
    result_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // Drain what the child left in the pipes (descendants may hold them open; stop then).
    for (int i = 0; i < 50 && (outFd_ >= 0 || errFd_ >= 0); ++i) {
        pump(20);
    }
    reaped_ = true;
    result_.out = out_;
    result_.err = err_;
    if (WIFEXITED(status)) {
        result_.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.signal = WTERMSIG(status);
    }
    return result_;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    RunOptions withoutInput = options;
    withoutInput.input.clear();
    Child child(argv, withoutInput);
    child.write(options.input);
    child.closeInput();
    return child.wait(options.timeout);
}

}  // namespace test_support

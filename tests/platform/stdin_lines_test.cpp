// Reading control lines: whole lines in order, a last line without its line feed, and a
// long line searched only once.
#include "platform/stdin_lines.h"

#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(SplitLines, KeepsTheUnfinishedLineAndSearchesEachByteOnce) {
    std::vector<std::string> lines;
    const auto collect = [&](std::string line) { lines.push_back(std::move(line)); };
    std::string pending;
    std::size_t searched = 0;
    struct Step {
        std::string read;
        std::vector<std::string> lines;  // what has come out after it
        std::string pending;
    } steps[] = {
        {"pau", {}, "pau"},
        {"se\nres", {"pause"}, "res"},
        {"ume\n\nstop\n", {"pause", "resume", "", "stop"}, ""},
        {std::string(1000, 'x'), {"pause", "resume", "", "stop"}, std::string(1000, 'x')},
        {"y\nz", {"pause", "resume", "", "stop", std::string(1000, 'x') + "y"}, "z"},
    };
    for (const auto& step : steps) {
        pending += step.read;
        platform::splitLines(pending, searched, collect);
        EXPECT_EQ(lines, step.lines) << step.read;
        EXPECT_EQ(pending, step.pending);
        // Everything kept has been searched: the next read is searched from its first byte.
        EXPECT_EQ(searched, pending.size());
    }
}

TEST(LineReader, ReadsEveryLineOfAPipeThenEnds) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<std::string> lines;
    std::promise<void> ended;
    platform::startLineReader(
        fds[0], [&](std::string line) { lines.push_back(std::move(line)); },
        [&] { ended.set_value(); });
    // A 40 MB line among short ones, in writes of every size, the last line unterminated.
    const std::string longLine(40 * 1024 * 1024, 'a');
    std::thread writer([&] {
        const std::string input = "pause\n" + longLine + "\nresume\nstop";
        for (std::size_t at = 0, step = 1; at < input.size(); at += step, step = step * 3 + 1) {
            const std::string piece = input.substr(at, step);
            ASSERT_EQ(write(fds[1], piece.data(), piece.size()),
                      static_cast<ssize_t>(piece.size()));
        }
        close(fds[1]);
    });
    writer.join();
    ended.get_future().wait();
    close(fds[0]);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "pause");
    EXPECT_EQ(lines[1].size(), longLine.size());
    EXPECT_EQ(lines[1], longLine);
    EXPECT_EQ(lines[2], "resume");
    EXPECT_EQ(lines[3], "stop");
}

}  // namespace

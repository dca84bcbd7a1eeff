// Reading control lines: whole lines in order, a last line without its line feed, and a
// line over the cap discarded up to its line feed, never held.
#include "platform/stdin_lines.h"

#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(LineSplitter, KeepsTheUnfinishedLineAndDiscardsLinesOverTheCap) {
    std::vector<std::string> lines;
    const auto collect = [&](std::string line) { lines.push_back(std::move(line)); };
    platform::LineSplitter splitter(8);  // a small cap shows the rule
    struct Step {
        std::string read;
        std::vector<std::string> lines;  // what has come out after it
        std::size_t pending;             // bytes kept: never more than the cap
    } steps[] = {
        {"pau", {}, 3},
        {"se\nres", {"pause"}, 3},
        {"ume\n\nstop\n", {"pause", "resume", "", "stop"}, 0},
        {"12345678\n", {"pause", "resume", "", "stop", "12345678"}, 0},  // at the cap
        {"123456789", {"pause", "resume", "", "stop", "12345678"}, 0},   // one over
        {std::string(1000, 'x'), {"pause", "resume", "", "stop", "12345678"}, 0},
        {"y\nz", {"pause", "resume", "", "stop", "12345678"}, 1},  // discarded to the line feed
        {"\n1234", {"pause", "resume", "", "stop", "12345678", "z"}, 4},
        {"56789\nok\n", {"pause", "resume", "", "stop", "12345678", "z", "ok"}, 0},
    };
    for (const auto& step : steps) {
        splitter.feed(step.read, collect);
        EXPECT_EQ(lines, step.lines) << step.read.substr(0, 20);
        EXPECT_EQ(splitter.pendingBytes(), step.pending) << step.read.substr(0, 20);
    }
    // A last line without its line feed counts, unless it is over the cap.
    splitter.feed("last", collect);
    splitter.finish(collect);
    EXPECT_EQ(lines.back(), "last");
    platform::LineSplitter overlong(8);
    overlong.feed("123456789", collect);
    overlong.finish(collect);
    EXPECT_EQ(lines.back(), "last");
}

TEST(LineReader, ReadsEveryLineOfAPipeThenEnds) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<std::string> lines;
    std::promise<void> ended;
    platform::startLineReader(
        fds[0], [&](std::string line) { lines.push_back(std::move(line)); },
        [&] { ended.set_value(); });
    // A 40 MB line among short ones, in writes of every size, the last line unterminated:
    // the long line is discarded, and a line at the cap still comes through whole.
    const std::string longLine(40 * 1024 * 1024, 'a');
    const std::string atTheCap(platform::kMaxControlLineBytes, 'b');
    std::thread writer([&] {
        const std::string input = "pause\n" + longLine + "\n" + atTheCap + "\nresume\nstop";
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
    EXPECT_EQ(lines[1], atTheCap);
    EXPECT_EQ(lines[2], "resume");
    EXPECT_EQ(lines[3], "stop");
}

}  // namespace

#include "common/stage_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::Flow;
using common::InOrder;
using common::RunEnd;
using common::Sender;
using common::StageRunner;
using common::Threads;

// Every case runs with all stages on the calling thread and on their own threads, with
// one and with two workers in the parallel stage.
struct Mode {
    Threads threads;
    std::size_t workers;
    std::string label() const {
        return std::string(threads == Threads::one ? "one thread" : "threads per stage") + ", " +
               std::to_string(workers) + " workers";
    }
};
const Mode kModes[] = {
    {Threads::one, 1}, {Threads::one, 2}, {Threads::perStage, 1}, {Threads::perStage, 2}};

struct Item {
    int value = 0;
};

// The pipeline of most cases: numbers 0..count-1; a stage that sends 10x and, for
// multiples of 3, 10x + 1, and nothing for multiples of 5 (so a stage may send none or
// several items for one); a parallel stage that adds 1000 to each; a sink that keeps
// them. Each stage can be told to throw or stop at an item of its own input.
struct Rig {
    explicit Rig(Mode mode, int count = 500) : mode(mode), count(count) {}

    RunEnd run() {
        StageRunner runner(mode.threads);
        auto& numbers = runner.hop<Item>(3);
        auto& spread = runner.hop<Item>(2);
        auto& shifted = runner.hop<Item>(3);
        runner.source(numbers, [&](Sender<Item>& out) {
            for (int i = 0; i < count && out.wanted(); ++i) {
                if (i == sourceThrowsAt)
                    throw std::runtime_error("source broke");
                Item* item = out.slot();
                if (item == nullptr)
                    return;
                item->value = i;
                made += 1;
                if (!out.send())
                    return;
            }
        });
        runner.stage(numbers, spread, [&, n = 0](Item& in, Sender<Item>& out) mutable {
            const int index = n++;
            if (index == middleThrowsAt)
                throw std::runtime_error("middle broke");
            if (in.value % 5 != 0) {
                for (int extra = 0; extra <= (in.value % 3 == 0 ? 1 : 0); ++extra) {
                    Item* item = out.slot();
                    if (item == nullptr)
                        return Flow::stop;
                    item->value = in.value * 10 + extra;
                    if (!out.send())
                        return Flow::stop;
                }
            }
            return index == middleStopsAt ? Flow::stop : Flow::next;
        });
        runner.parallel(spread, shifted, mode.workers,
                        [&](std::size_t worker, Item& in, Item& out, InOrder& order) {
                            workersSeen[worker].store(true);
                            const Flow flow = order.run([&] {
                                const int index = static_cast<int>(inOrder.size());
                                inOrder.push_back(in.value);
                                if (index == parallelThrowsAt)
                                    throw std::runtime_error("parallel broke");
                                return index == parallelStopsAt ? Flow::stop : Flow::next;
                            });
                            out.value = in.value + 1000;
                            return flow;
                        });
        runner.sink(shifted, [&](Item& in) {
            const int index = static_cast<int>(received.size());
            if (index == sinkThrowsAt)
                throw std::runtime_error("sink broke");
            received.push_back(in.value);
            if (index == sinkCancelsAt)
                runner.cancel();
            return index == sinkStopsAt ? Flow::stop : Flow::next;
        });
        return runner.run();
    }

    // What one stage after another gives for the numbers below `end`.
    static std::vector<int> expected(int end) {
        std::vector<int> values;
        for (int i = 0; i < end; ++i) {
            if (i % 5 == 0)
                continue;
            values.push_back(i * 10 + 1000);
            if (i % 3 == 0)
                values.push_back(i * 10 + 1 + 1000);
        }
        return values;
    }

    Mode mode;
    int count;
    int sourceThrowsAt = -1, middleThrowsAt = -1, middleStopsAt = -1;
    int parallelThrowsAt = -1, parallelStopsAt = -1;
    int sinkThrowsAt = -1, sinkStopsAt = -1, sinkCancelsAt = -1;
    std::atomic<int> made{0};
    std::atomic<bool> workersSeen[2] = {false, false};
    std::vector<int> inOrder;  // the values in the parallel stage's in-order part
    std::vector<int> received;
};

TEST(StageRunner, EveryItemPassesEveryStageInOrder) {
    for (const Mode& mode : kModes) {
        Rig rig(mode);
        EXPECT_EQ(rig.run(), RunEnd::endOfStream) << mode.label();
        EXPECT_EQ(rig.received, Rig::expected(rig.count)) << mode.label();
        std::vector<int> spread;
        for (int v : Rig::expected(rig.count))
            spread.push_back(v - 1000);
        EXPECT_EQ(rig.inOrder, spread) << mode.label();
        for (std::size_t w = 0; w < mode.workers; ++w)
            EXPECT_TRUE(rig.workersSeen[w].load()) << mode.label() << ": worker " << w;
    }
}

TEST(StageRunner, AnEmptyStreamEndsWithoutCallingTheStages) {
    for (const Mode& mode : kModes) {
        Rig rig(mode, 0);
        EXPECT_EQ(rig.run(), RunEnd::endOfStream) << mode.label();
        EXPECT_TRUE(rig.received.empty()) << mode.label();
        EXPECT_TRUE(rig.inOrder.empty()) << mode.label();
    }
}

// A stage that throws: what came before still goes through, then run() rethrows.
TEST(StageRunner, AStageThatThrowsEndsTheRunAfterTheItemsBeforeIt) {
    struct Case {
        const char* label;
        int Rig::*field;
        int at;
        const char* message;
        std::vector<int> before;  // what the sink receives
    };
    // The middle stage's input 40 is the number 40; the parallel stage's input 30 and the
    // sink's 30 are the 31st value that the middle stage sends.
    const std::vector<int> all = Rig::expected(500);
    const std::vector<int> first30(all.begin(), all.begin() + 30);
    const Case cases[] = {
        {"source", &Rig::sourceThrowsAt, 100, "source broke", Rig::expected(100)},
        {"middle", &Rig::middleThrowsAt, 40, "middle broke", Rig::expected(40)},
        {"parallel", &Rig::parallelThrowsAt, 30, "parallel broke", first30},
        {"sink", &Rig::sinkThrowsAt, 30, "sink broke", first30},
    };
    for (const Mode& mode : kModes) {
        for (const Case& c : cases) {
            Rig rig(mode);
            rig.*c.field = c.at;
            try {
                rig.run();
                ADD_FAILURE() << mode.label() << ", " << c.label << ": no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.message) << mode.label() << ", " << c.label;
            }
            EXPECT_EQ(rig.received, c.before) << mode.label() << ", " << c.label;
            // The source stops soon after: a few items in flight, never the whole stream.
            EXPECT_LT(rig.made.load(), 150) << mode.label() << ", " << c.label;
        }
    }
}

TEST(StageRunner, OfTwoStagesThatThrowTheOneOneThreadMeetsFirstIsRethrown) {
    for (const Mode& mode : kModes) {
        Rig rig(mode);
        rig.middleThrowsAt = 60;  // the number 60: after the sink's 10th value
        rig.sinkThrowsAt = 10;
        EXPECT_THROW(
            {
                try {
                    rig.run();
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(std::string(e.what()), "sink broke") << mode.label();
                    throw;
                }
            },
            std::runtime_error)
            << mode.label();
        EXPECT_EQ(rig.received.size(), 10u) << mode.label();
    }
}

TEST(StageRunner, AStageThatStopsLetsWhatItSentGoThroughAndNothingAfter) {
    const std::vector<int> all = Rig::expected(500);
    for (const Mode& mode : kModes) {
        {
            Rig rig(mode);
            rig.middleStopsAt = 33;  // 33 sends two values, both still go through
            EXPECT_EQ(rig.run(), RunEnd::stopped) << mode.label();
            EXPECT_EQ(rig.received, Rig::expected(34)) << mode.label();
            EXPECT_LT(rig.made.load(), 150) << mode.label();
        }
        {
            // Stopped in order: the item it stopped at gives nothing, and no later item
            // reaches the in-order part, whichever worker holds it.
            Rig rig(mode);
            rig.parallelStopsAt = 25;
            EXPECT_EQ(rig.run(), RunEnd::stopped) << mode.label();
            EXPECT_EQ(rig.received, std::vector<int>(all.begin(), all.begin() + 25))
                << mode.label();
            EXPECT_EQ(rig.inOrder.size(), 26u) << mode.label();
        }
        {
            Rig rig(mode);
            rig.sinkStopsAt = 17;
            EXPECT_EQ(rig.run(), RunEnd::stopped) << mode.label();
            EXPECT_EQ(rig.received, std::vector<int>(all.begin(), all.begin() + 18))
                << mode.label();
        }
    }
}

TEST(StageRunner, CancellingEndsTheRunAtOnce) {
    for (const Mode& mode : kModes) {
        Rig rig(mode);
        rig.sinkCancelsAt = 12;
        EXPECT_EQ(rig.run(), RunEnd::cancelled) << mode.label();
        // Nothing reaches a stage once it has returned from the item it was on.
        EXPECT_EQ(rig.received.size(), 13u) << mode.label();
    }
}

TEST(StageRunner, CancellingFromAnotherThreadEndsAnEndlessRun) {
    for (const Mode& mode : kModes) {
        StageRunner runner(mode.threads);
        auto& numbers = runner.hop<Item>(2);
        int taken = 0;
        runner.source(numbers, [&](Sender<Item>& out) {
            for (int i = 0; out.wanted(); ++i) {
                Item* item = out.slot();
                if (item == nullptr || (item->value = i, !out.send()))
                    return;
            }
        });
        std::thread canceller;
        runner.sink(numbers, [&](Item&) {
            if (++taken == 100)
                canceller = std::thread([&] { runner.cancel(); });
            return Flow::next;
        });
        EXPECT_EQ(runner.run(), RunEnd::cancelled) << mode.label();
        canceller.join();
        EXPECT_GE(taken, 100) << mode.label();
    }
}

TEST(StageRunner, OneThreadModeRunsEveryStageOnTheCallingThread) {
    for (const Threads threads : {Threads::one, Threads::perStage}) {
        StageRunner runner(threads);
        auto& numbers = runner.hop<Item>(2);
        auto& doubled = runner.hop<Item>(2);
        std::set<std::thread::id> sourceThreads, stageThreads;
        std::thread::id sinkThread;
        bool atOnce = false;
        runner.source(numbers, [&](Sender<Item>& out) {
            sourceThreads.insert(std::this_thread::get_id());
            atOnce = out.deliversAtOnce();
            for (int i = 0; i < 20; ++i) {
                Item* item = out.slot();
                if (item == nullptr || (item->value = i, !out.send()))
                    return;
            }
        });
        runner.parallel(numbers, doubled, 2, [&](std::size_t, Item& in, Item& out, InOrder& order) {
            order.run([&] {
                stageThreads.insert(std::this_thread::get_id());
                return Flow::next;
            });
            out.value = 2 * in.value;
            return Flow::next;
        });
        runner.sink(doubled, [&](Item&) {
            sinkThread = std::this_thread::get_id();
            return Flow::next;
        });
        EXPECT_EQ(runner.run(), RunEnd::endOfStream);
        const bool one = threads == Threads::one;
        EXPECT_EQ(runner.ranOnOneThread(), one);
        EXPECT_EQ(atOnce, one);
        const auto self = std::this_thread::get_id();
        EXPECT_EQ(*sourceThreads.begin() == self, one);
        EXPECT_EQ(sinkThread == self, one);
        EXPECT_EQ(stageThreads.size(), one ? 1u : 2u);
    }
}

TEST(StageRunner, ItemsAreReusedAndNoStageRunsFurtherAheadThanItsHop) {
    for (const Mode& mode : kModes) {
        StageRunner runner(mode.threads);
        auto& numbers = runner.hop<Item>(3);
        auto& shifted = runner.hop<Item>(2);
        std::set<const Item*> firstHop;
        std::set<const Item*> secondHop;
        std::atomic<int> made{0}, taken{0}, mostAhead{0};
        runner.source(numbers, [&](Sender<Item>& out) {
            for (int i = 0; i < 300; ++i) {
                Item* item = out.slot();
                if (item == nullptr)
                    return;
                firstHop.insert(item);
                item->value = i;
                made += 1;
                mostAhead = std::max(mostAhead.load(), made.load() - taken.load());
                if (!out.send())
                    return;
            }
        });
        runner.parallel(numbers, shifted, mode.workers,
                        [&](std::size_t, Item& in, Item& out, InOrder&) {
                            out.value = in.value;
                            return Flow::next;
                        });
        runner.sink(shifted, [&](Item& in) {
            secondHop.insert(&in);
            taken += 1;
            return Flow::next;
        });
        EXPECT_EQ(runner.run(), RunEnd::endOfStream);
        const std::size_t lanes = mode.threads == Threads::one ? 1 : mode.workers;
        const std::size_t perLane = mode.threads == Threads::one ? 1 : 0;
        EXPECT_LE(firstHop.size(), perLane ? 1 : 3 * lanes) << mode.label();
        EXPECT_LE(secondHop.size(), perLane ? 1 : 2 * lanes) << mode.label();
        // Every item of both hops, and one being handled by each stage.
        EXPECT_LE(mostAhead.load(), static_cast<int>((3 + 2) * lanes + 2)) << mode.label();
    }
}

}  // namespace

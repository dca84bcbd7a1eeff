// One runner for the stages of a pipeline: a source that makes items, stages that turn
// them into other items, and a sink at the end. The runner is the one place that knows
// the whole pipeline: the stages talk only to it, through the hops between them, and it
// owns their threads, the bounded hand-offs and the items in flight, the end of the
// stream, stopping, cancelling, passing on what a stage threw, and joining.
//
//     common::StageRunner runner(common::Threads::perStage);
//     auto& frames = runner.hop<Frame>(3);       // 3 items in flight between two stages
//     auto& masks = runner.hop<Mask>(3);
//     runner.source(frames, [&](common::Sender<Frame>& out) { ...out.slot()...out.send()... });
//     runner.stage(frames, masks, [&](Frame& in, common::Sender<Mask>& out) {...});
//     runner.sink(masks, [&](Mask& in) { ...; return common::Flow::next; });
//     common::RunEnd end = runner.run();
//
// Items are made once per hop and reused: a stage fills the slot the runner gives it and
// sends it; after the next stage has handled it, it goes back to be filled again.
//
// Every item passes every stage in the order the source made them, and what comes out
// is what the same stages would give one after another on one thread (Threads::one runs
// them so): when a stage stops or throws at an item, every item before it still goes
// through the stages after it, no item after it reaches them, and run() reports the end
// that one thread would have met first.
//
// A parallel stage runs its function on several threads at once, the items handed out
// in turn (item n to worker n % workers), and its results are taken back in item order.
// Each of its items gives exactly one result, and the part of its work that must see
// the items in order runs through InOrder.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/stage_hop.h"

namespace common {

enum class Threads {
    perStage,  // each stage (each worker of a parallel stage) on its own thread
    one,       // every stage on the calling thread, one item through all of them at a time
};

// How a run ended, when no stage threw.
enum class RunEnd {
    endOfStream,  // the source ran out and every item went through
    stopped,      // a stage stopped
    cancelled,    // cancel() was called
};

class StageRunner {
  public:
    explicit StageRunner(Threads threads) : threads_(threads) {}
    StageRunner(const StageRunner&) = delete;
    StageRunner& operator=(const StageRunner&) = delete;

    // A hop whose items are default-made, then given to `prepare`; `capacity` of them are
    // in flight between its two stages (per worker of a parallel stage beside it). A
    // stage waits for a free item rather than overtake the next stage by more.
    template <typename T>
    Hop<T>& hop(std::size_t capacity, std::function<void(T&)> prepare = {}) {
        auto made = std::make_unique<Hop<T>>(capacity, std::move(prepare));
        Hop<T>& hop = *made;
        hops_.push_back(std::move(made));
        return hop;
    }

    // The first stage: `make(Sender<T>&)` fills and sends items until the stream ends, and
    // returns then, or as soon as the sender refuses.
    template <typename T, typename Make>
    void source(Hop<T>& out, Make make) {
        addStage(nullptr, &out, 1,
                 [this, &out, make](std::size_t) mutable { runSource(out, make); });
    }

    // A middle stage: `turn(In&, Sender<Out>&)` handles one item, sending any number of
    // items on, and returns a Flow.
    template <typename In, typename Out, typename Turn>
    void stage(Hop<In>& in, Hop<Out>& out, Turn turn) {
        const int index = addStage(&in, &out, 1, nullptr);
        stages_[index].work = [this, &in, &out, turn, index](std::size_t) mutable {
            Sender<Out> sender = senderFor(out, 0, 1);
            consume(in, 0, 1, index, [&](In& item, std::size_t) {
                const Flow flow = turn(item, sender);
                return sender.dead() ? Flow::stop : flow;
            });
        };
        in.deliver = [this, &out, turn, index,
                      sender = std::shared_ptr<Sender<Out>>()](In& item) mutable {
            if (!sender)
                sender = std::make_shared<Sender<Out>>(out, 0, 0, true);
            return deliverOne(index, [&](std::size_t) {
                const Flow flow = turn(item, *sender);
                return sender->dead() ? Flow::stop : flow;
            });
        };
    }

    // A stage run by `workers` threads at once: `turn(worker, In&, Out&, InOrder&)` fills
    // exactly one Out from each In and returns a Flow (Flow::stop: no Out from this In, and
    // none from any later one). Items go to the workers in turn and their results come
    // out in item order.
    template <typename In, typename Out, typename Turn>
    void parallel(Hop<In>& in, Hop<Out>& out, std::size_t workers, Turn turn) {
        if (workers == 0)
            workers = 1;
        const int index = addStage(&in, &out, workers, nullptr);
        stages_[index].work = [this, &in, &out, turn, index, workers](std::size_t worker) mutable {
            Sender<Out> sender = senderFor(out, worker, workers);
            consume(in, worker, workers, index, [&](In& item, std::size_t n) {
                Out* result = sender.slot();
                if (result == nullptr)
                    return Flow::stop;
                const Flow flow = handleInOrder(
                    index, n, [&](InOrder& order) { return turn(worker, item, *result, order); });
                if (flow == Flow::stop)
                    return Flow::stop;
                return sender.send() ? Flow::next : Flow::stop;
            });
        };
        in.deliver = [this, &out, turn, index, workers,
                      sender = std::shared_ptr<Sender<Out>>()](In& item) mutable {
            if (!sender)
                sender = std::make_shared<Sender<Out>>(out, 0, 0, true);
            return deliverOne(index, [&](std::size_t n) {
                Out* result = sender->slot();
                if (result == nullptr)
                    return Flow::stop;
                const Flow flow = handleInOrder(index, n, [&](InOrder& order) {
                    return turn(n % workers, item, *result, order);
                });
                if (flow == Flow::stop)
                    return Flow::stop;
                return sender->send() ? Flow::next : Flow::stop;
            });
        };
    }

    // The last stage: `take(In&)` handles one item and returns a Flow.
    template <typename In, typename Take>
    void sink(Hop<In>& in, Take take) {
        const int index = addStage(&in, nullptr, 1, nullptr);
        stages_[index].work = [this, &in, take, index](std::size_t) mutable {
            consume(in, 0, 1, index, [&](In& item, std::size_t) { return take(item); });
        };
        in.deliver = [this, take, index](In& item) mutable {
            return deliverOne(index, [&](std::size_t) { return take(item); });
        };
    }

    // Runs the stages (once: a runner runs one pipeline one time) until the stream ends, a
    // stage stops, or the run is cancelled, and returns once every thread has ended. When a stage
    // threw, rethrows what it threw (of several, the one that one thread would have met first).
    // When the system gives no threads, runs as Threads::one before any stage has been called.
    RunEnd run();

    // Ends the run as soon as each stage returns from the item it is on: items in flight
    // are dropped. From a stage, or from another thread while run() runs.
    void cancel();

    // Whether run() ran the stages on the calling thread alone.
    bool ranOnOneThread() const { return oneThread_; }

  private:
    struct Stage {
        stage_runner_detail::HopBase* in = nullptr;
        stage_runner_detail::HopBase* out = nullptr;
        std::size_t workers = 1;
        std::function<void(std::size_t worker)> work;
        std::unique_ptr<stage_runner_detail::StageState> state;
        std::size_t delivered = 0;  // Threads::one: the items handed to the stage so far
    };

    int addStage(stage_runner_detail::HopBase* in, stage_runner_detail::HopBase* out,
                 std::size_t workers, std::function<void(std::size_t)> work);
    void check() const;
    void open();
    bool startThreads();
    void runOnOneThread();
    RunEnd outcome();

    template <typename T>
    Sender<T> senderFor(Hop<T>& out, std::size_t worker, std::size_t workers) {
        // A parallel stage's worker fills its own lane; a single stage goes round the
        // lanes of a parallel stage after it.
        if (workers > 1)
            return Sender<T>(out, worker, 0, false);
        return Sender<T>(out, 0, out.lanes() > 1 ? out.lanes() : 0, false);
    }

    template <typename T, typename Make>
    void runSource(Hop<T>& out, Make& make) {
        Sender<T> sender = oneThread_ ? Sender<T>(out, 0, 0, true) : senderFor(out, 0, 1);
        try {
            make(sender);
        } catch (...) {
            // Counted as the source's item after the last it sent.
            stages_[0].state->failAt(0, std::current_exception());
        }
        if (!oneThread_)
            closeOutput(0, 0);
    }

    // A worker's loop over its items: `handle(item, n)` for each until the stage stops;
    // then what still arrives is drained, so that no stage before waits on this one.
    template <typename In, typename Handle>
    void consume(Hop<In>& in, std::size_t worker, std::size_t workers, int index, Handle handle) {
        stage_runner_detail::StageState& state = *stages_[index].state;
        // A parallel stage's worker takes its own lane; a single stage goes round the
        // lanes of a parallel stage before it.
        const std::size_t lanes = workers > 1 ? 1 : in.lanes();
        std::size_t lane = workers > 1 ? worker : 0;
        std::size_t n = worker;  // the item's number in the stage's input
        bool live = true;
        while (In* item = in.takeReady(lane)) {
            if (live && n < state.limit()) {
                try {
                    if (handle(*item, n) == Flow::stop) {
                        live = false;
                    }
                } catch (...) {
                    state.failAt(n, std::current_exception());
                    live = false;
                }
                if (!live) {
                    if (n < state.limit())
                        state.stopAt(n);
                    in.refuse();
                }
            } else if (live) {
                live = false;  // another worker stopped the stage before this item
            }
            in.giveBack(lane, item);
            n += workers;
            if (lanes > 1)
                lane = (lane + 1) % lanes;
        }
        // What is left in the lanes this worker reads is dropped, so that a producer
        // waiting for room wakes; the producers have ended or are ending.
        for (std::size_t l = 0; l < lanes; ++l)
            in.cancelLane(workers > 1 ? worker : l);
        if (stages_[index].out != nullptr)
            closeOutput(index, worker);
    }

    // A parallel stage's function with its turn given on however it returns.
    template <typename Turn>
    Flow handleInOrder(int index, std::size_t n, Turn turn) {
        InOrder order(*stages_[index].state, n);
        Flow flow = Flow::next;
        try {
            flow = turn(order);
        } catch (...) {
            stages_[index].state->failAt(n, std::current_exception());
            order.finish();
            throw;
        }
        if (flow == Flow::stop && n < stages_[index].state->limit())
            stages_[index].state->stopAt(n);
        order.finish();
        return flow;
    }

    // Threads::one: hands one item to stage `index`; false once it wants no more.
    template <typename Handle>
    bool deliverOne(int index, Handle handle) {
        Stage& stage = stages_[index];
        stage_runner_detail::StageState& state = *stage.state;
        const std::size_t n = stage.delivered++;
        if (cancelled_.load() || n >= state.limit())
            return false;
        try {
            if (handle(n) == Flow::stop && n < state.limit())
                state.stopAt(n);
        } catch (...) {
            if (n < state.limit() || !state.error())
                state.failAt(n, std::current_exception());
        }
        return n < state.limit() && !cancelled_.load();
    }

    void closeOutput(int index, std::size_t worker);

    const Threads threads_;
    bool ran_ = false;
    bool oneThread_ = false;
    std::atomic<bool> cancelled_{false};
    std::vector<std::unique_ptr<stage_runner_detail::HopBase>> hops_;
    std::vector<Stage> stages_;
};

}  // namespace common

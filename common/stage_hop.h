// The pieces of a pipeline that its stages see: the hops that carry items between two
// stages (a bounded hand-off of reused items per worker, in lanes), the Sender through
// which a stage fills and sends items, and InOrder, through which a parallel stage does
// what must see the items in order; with each stage's end and turns. The runner that
// owns them is common/stage_runner.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/bounded_handoff.h"
#include "common/mutex.h"

namespace common {

// What a stage tells the runner after an item.
enum class Flow {
    next,  // go on with the next item
    stop,  // this item is the stage's last: what it has sent on still goes through the
           // stages after it; nothing reaches it any more and the stages before it end
};

namespace stage_runner_detail {

inline constexpr std::size_t kNoItem = std::numeric_limits<std::size_t>::max();

// How a stage ended, and the order of its items' turns (for InOrder).
class StageState {
  public:
    // The first item the stage does not handle: the one it stopped or threw at.
    std::size_t limit() const { return limit_.load(std::memory_order_acquire); }
    void stopAt(std::size_t item) EXCLUDES(mutex_);
    void failAt(std::size_t item, std::exception_ptr error) EXCLUDES(mutex_);
    // Waits until every item before `item` has had its turn; false when `item` is past
    // the limit or the run is cancelled.
    bool waitForTurn(std::size_t item) EXCLUDES(mutex_);
    void passTurn(std::size_t item) EXCLUDES(mutex_);
    void cancel() EXCLUDES(mutex_);
    bool stopped() EXCLUDES(mutex_);
    std::exception_ptr error() EXCLUDES(mutex_);

  private:
    void lowerLimit(std::size_t item) REQUIRES(mutex_);

    Mutex mutex_;
    ConditionVariable turnPassed_;
    std::atomic<std::size_t> limit_{kNoItem};  // written under mutex_, read anywhere
    std::size_t nextTurn_ GUARDED_BY(mutex_) = 0;
    bool stopped_ GUARDED_BY(mutex_) = false;
    bool cancelled_ GUARDED_BY(mutex_) = false;
    std::exception_ptr error_ GUARDED_BY(mutex_);
    std::size_t errorItem_ GUARDED_BY(mutex_) = kNoItem;
};

class HopBase {
  public:
    explicit HopBase(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
    virtual ~HopBase() = default;
    HopBase(const HopBase&) = delete;
    HopBase& operator=(const HopBase&) = delete;

    // Makes the lanes and their items afresh: `lanes` queues of `items` each.
    virtual void open(std::size_t lanes, std::size_t items) = 0;
    // The producer of `lane` is done; the consumer still takes what is in it.
    virtual void closeLane(std::size_t lane) = 0;
    // Ends `lane` at once for both sides; items in it are dropped.
    virtual void cancelLane(std::size_t lane) = 0;
    std::size_t lanes() const { return lanes_; }
    std::size_t capacity() const { return capacity_; }
    void cancel() {
        for (std::size_t lane = 0; lane < lanes_; ++lane)
            cancelLane(lane);
    }
    // The consumer takes no more: producers get no slots and cannot send, while what is
    // already in the hop still reaches the consumer (which drains it).
    void refuse() { refused_.store(true, std::memory_order_release); }
    bool refused() const { return refused_.load(std::memory_order_acquire); }

    int producer = -1;  // the index of the stage that fills this hop
    int consumer = -1;  // and of the one that takes from it

  protected:
    const std::size_t capacity_;
    std::size_t lanes_ = 0;
    std::atomic<bool> refused_{false};
};

}  // namespace stage_runner_detail

// The items that travel between two stages; made by StageRunner::hop.
template <typename T>
class Hop final : public stage_runner_detail::HopBase {
  public:
    Hop(std::size_t capacity, std::function<void(T&)> prepare)
        : HopBase(capacity), prepare_(std::move(prepare)) {}

    void open(std::size_t lanes, std::size_t items) override {
        lanes_ = 0;
        lane_.clear();
        refused_.store(false);
        for (std::size_t l = 0; l < lanes; ++l) {
            auto lane = std::make_unique<Lane>(items);
            for (std::size_t i = 0; i < items; ++i) {
                lane->items.push_back(std::make_unique<T>());
                if (prepare_)
                    prepare_(*lane->items.back());
                lane->free.put(lane->items.back().get());
            }
            lane_.push_back(std::move(lane));
        }
        lanes_ = lanes;
    }
    void closeLane(std::size_t lane) override { lane_[lane]->ready.close(); }
    void cancelLane(std::size_t lane) override {
        lane_[lane]->ready.cancel();
        lane_[lane]->free.cancel();
    }

    // A free item of `lane`, waiting for one; null once refused or cancelled.
    T* takeFree(std::size_t lane) {
        if (refused())
            return nullptr;
        std::optional<T*> item = lane_[lane]->free.take();
        if (!item)
            return nullptr;
        if (refused()) {
            giveBack(lane, *item);
            return nullptr;
        }
        return *item;
    }
    // Hands a filled item on; false (and the item back among the free) once refused or
    // cancelled.
    bool putReady(std::size_t lane, T* item) {
        if (refused() || !lane_[lane]->ready.put(item)) {
            giveBack(lane, item);
            return false;
        }
        return true;
    }
    // The next item of `lane`, waiting for one; null at its end.
    T* takeReady(std::size_t lane) {
        std::optional<T*> item = lane_[lane]->ready.take();
        return item ? *item : nullptr;
    }
    void giveBack(std::size_t lane, T* item) { lane_[lane]->free.put(item); }

    // With Threads::one, the consumer's handling of an item: false once it wants no more.
    std::function<bool(T&)> deliver;

  private:
    struct Lane {
        explicit Lane(std::size_t items) : free(items), ready(items) {}
        std::vector<std::unique_ptr<T>> items;
        BoundedHandoff<T*> free;
        BoundedHandoff<T*> ready;
    };
    std::function<void(T&)> prepare_;
    std::vector<std::unique_ptr<Lane>> lane_;
};

// A stage's way to send items on to the next stage.
template <typename T>
class Sender {
  public:
    // The item to fill: the one already taken and not sent, else a free one, waiting for
    // it. Null once the next stages want no more items (the run is ending).
    T* slot() {
        if (held_ == nullptr && !dead_) {
            held_ = hop_.takeFree(lane_);
            dead_ = held_ == nullptr;
        }
        return held_;
    }
    // Sends the item that slot() gave. False once the next stages want no more items:
    // the stage should then return.
    bool send() {
        if (held_ == nullptr)
            return !dead_;
        T* item = held_;
        held_ = nullptr;
        if (deliversAtOnce_) {
            const bool more = hop_.deliver(*item);
            hop_.giveBack(lane_, item);
            dead_ = !more || hop_.refused();
        } else {
            dead_ = !hop_.putReady(lane_, item);
            if (step_ > 0)
                lane_ = (lane_ + 1) % step_;
        }
        return !dead_;
    }
    // False once the next stages want no more items: a source should stop reading.
    bool wanted() const { return !dead_ && !hop_.refused(); }
    // True when send() runs the next stages on this thread before it returns (Threads::one):
    // the item may then point into what the caller holds until send() returns.
    bool deliversAtOnce() const { return deliversAtOnce_; }

    Sender(Hop<T>& hop, std::size_t lane, std::size_t step, bool deliversAtOnce)
        : hop_(hop), lane_(lane), step_(step), deliversAtOnce_(deliversAtOnce) {}
    ~Sender() {
        if (held_ != nullptr)
            hop_.giveBack(lane_, held_);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    bool dead() const { return dead_; }

  private:
    Hop<T>& hop_;
    std::size_t lane_;
    const std::size_t step_;  // lanes to go round, 0 to stay on one
    const bool deliversAtOnce_;
    T* held_ = nullptr;
    bool dead_ = false;
};

// The part of a parallel stage's work on an item that must see the items in order.
class InOrder {
  public:
    // Runs `f` (which returns a Flow) after the in-order part of every item before this one
    // and before that of any item after it. Returns what `f` returned; Flow::stop without
    // running `f` when an earlier item stopped the stage or the run is ending. A stop
    // from `f` takes effect before the next item's turn.
    template <typename F>
    Flow run(F&& f) {
        if (taken_)
            throw std::logic_error("InOrder::run called twice for one item");
        taken_ = true;
        if (!state_.waitForTurn(item_))
            return Flow::stop;
        const Flow flow = f();
        if (flow == Flow::stop)
            state_.stopAt(item_);
        state_.passTurn(item_);
        passed_ = true;
        return flow;
    }

    InOrder(stage_runner_detail::StageState& state, std::size_t item)
        : state_(state), item_(item) {}
    InOrder(const InOrder&) = delete;
    InOrder& operator=(const InOrder&) = delete;
    // Gives the turn on when the stage's function did not, or threw inside run().
    void finish() {
        if (!taken_ && !state_.waitForTurn(item_))
            return;
        if (!passed_)
            state_.passTurn(item_);
    }

  private:
    stage_runner_detail::StageState& state_;
    const std::size_t item_;
    bool taken_ = false;
    bool passed_ = false;
};

}  // namespace common

#include "common/stage_runner.h"

#include <system_error>
#include <thread>

namespace common {

namespace stage_runner_detail {

void StageState::lowerLimit(std::size_t item) {
    if (item < limit_.load(std::memory_order_relaxed))
        limit_.store(item, std::memory_order_release);
    turnPassed_.notifyAll();
}

void StageState::stopAt(std::size_t item) {
    MutexLock lock(mutex_);
    stopped_ = true;
    lowerLimit(item);
}

void StageState::failAt(std::size_t item, std::exception_ptr error) {
    MutexLock lock(mutex_);
    // Of two workers' exceptions, the earlier item's is the one one thread would meet.
    if (!error_ || item < errorItem_) {
        error_ = std::move(error);
        errorItem_ = item;
    }
    lowerLimit(item);
}

bool StageState::waitForTurn(std::size_t item) {
    MutexLock lock(mutex_);
    while (nextTurn_ != item && !cancelled_ && item < limit_.load(std::memory_order_relaxed))
        turnPassed_.wait(lock);
    return !cancelled_ && item < limit_.load(std::memory_order_relaxed);
}

void StageState::passTurn(std::size_t item) {
    MutexLock lock(mutex_);
    if (nextTurn_ == item)
        nextTurn_ = item + 1;
    turnPassed_.notifyAll();
}

void StageState::cancel() {
    MutexLock lock(mutex_);
    cancelled_ = true;
    turnPassed_.notifyAll();
}

bool StageState::stopped() {
    MutexLock lock(mutex_);
    return stopped_;
}

std::exception_ptr StageState::error() {
    MutexLock lock(mutex_);
    return error_;
}

}  // namespace stage_runner_detail

int StageRunner::addStage(stage_runner_detail::HopBase* in, stage_runner_detail::HopBase* out,
                          std::size_t workers, std::function<void(std::size_t)> work) {
    const int index = static_cast<int>(stages_.size());
    if (in != nullptr) {
        if (in->consumer >= 0)
            throw std::logic_error("a hop has one consuming stage");
        in->consumer = index;
    }
    if (out != nullptr) {
        if (out->producer >= 0)
            throw std::logic_error("a hop has one producing stage");
        out->producer = index;
    }
    Stage stage;
    stage.in = in;
    stage.out = out;
    stage.workers = workers;
    stage.work = std::move(work);
    stages_.push_back(std::move(stage));
    return index;
}

void StageRunner::check() const {
    if (stages_.size() < 2 || stages_.front().in != nullptr || stages_.back().out != nullptr)
        throw std::logic_error("a pipeline runs from one source to one sink");
    for (std::size_t k = 1; k < stages_.size(); ++k) {
        const Stage& before = stages_[k - 1];
        const Stage& stage = stages_[k];
        if (stage.in == nullptr || stage.in != before.out)
            throw std::logic_error("each stage takes the hop that the stage before fills");
        if (before.workers > 1 && stage.workers > 1 && before.workers != stage.workers)
            throw std::logic_error("two parallel stages side by side need as many workers");
    }
}

void StageRunner::open() {
    for (std::size_t k = 0; k < stages_.size(); ++k) {
        Stage& stage = stages_[k];
        stage.state = std::make_unique<stage_runner_detail::StageState>();
        stage.delivered = 0;
        if (stage.out != nullptr) {
            const std::size_t lanes =
                oneThread_ ? 1 : std::max(stage.workers, stages_[k + 1].workers);
            stage.out->open(lanes, oneThread_ ? 1 : stage.out->capacity());
        }
    }
}

void StageRunner::closeOutput(int index, std::size_t worker) {
    const Stage& stage = stages_[index];
    if (stage.workers > 1) {
        stage.out->closeLane(worker);
        return;
    }
    for (std::size_t lane = 0; lane < stage.out->lanes(); ++lane)
        stage.out->closeLane(lane);
}

bool StageRunner::startThreads() {
    std::vector<std::thread> threads;
    bool started = true;
    // From the sink back to the source, so that no item is made before every stage can
    // take it: a failed start leaves nothing half done.
    for (std::size_t k = stages_.size(); k-- > 0 && started;) {
        for (std::size_t worker = 0; worker < stages_[k].workers; ++worker) {
            try {
                threads.emplace_back([this, k, worker] { stages_[k].work(worker); });
            } catch (const std::system_error&) {
                started = false;
                break;
            }
        }
    }
    if (!started) {
        for (const auto& hop : hops_)
            hop->cancel();
    }
    for (std::thread& thread : threads)
        thread.join();
    return started;
}

RunEnd StageRunner::run() {
    if (ran_)
        throw std::logic_error("a stage runner runs once");
    ran_ = true;
    check();
    oneThread_ = threads_ == Threads::one;
    open();
    if (!oneThread_ && !startThreads()) {
        // No threads to be had: the same stages, one after another, from the start.
        oneThread_ = true;
        cancelled_.store(false);
        open();
    }
    if (oneThread_)
        stages_.front().work(0);
    return outcome();
}

void StageRunner::cancel() {
    cancelled_.store(true);
    for (const auto& hop : hops_)
        hop->cancel();
    for (Stage& stage : stages_) {
        if (stage.state)
            stage.state->cancel();
    }
}

RunEnd StageRunner::outcome() {
    const RunEnd ending = cancelled_.load() ? RunEnd::cancelled : RunEnd::stopped;
    // The stage furthest down met its end on the earliest item: one thread would have
    // ended there.
    for (std::size_t k = stages_.size(); k-- > 0;) {
        stage_runner_detail::StageState& state = *stages_[k].state;
        if (std::exception_ptr error = state.error())
            std::rethrow_exception(error);
        if (state.stopped())
            return ending;
    }
    return cancelled_.load() ? RunEnd::cancelled : RunEnd::endOfStream;
}

}  // namespace common

// The host clock: monotonic seconds, the time base of run-loop timers, of every
// captured sample's stamp and of pause measurement. Tests substitute FakeClock.
#pragma once

namespace platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds on CLOCK_MONOTONIC (or the fake's own time).
    virtual double now() const = 0;
    // A run loop with nothing to do for a while waits on its descriptors, which lets a
    // real clock move on. A fake clock may instead be made to jump over the idle time.
    virtual bool jumpsWhenIdle() const { return false; }
    virtual void jump(double /*seconds*/) const {}
};

// CLOCK_MONOTONIC.
class SystemClock final : public Clock {
  public:
    double now() const override;
};

// Seconds since 1970 on the system's real-time clock.
double wallClockSeconds();

// A clock that only moves when a test moves it, or, when made with `jumpWhenIdle`, when
// a run loop on it would otherwise wait: then it jumps straight to the next timer or
// deadline, so a test of a long wait takes no real time.
class FakeClock final : public Clock {
  public:
    explicit FakeClock(double start = 1000.0, bool jumpWhenIdle = false)
        : now_(start), jumpWhenIdle_(jumpWhenIdle) {}
    double now() const override { return now_; }
    bool jumpsWhenIdle() const override { return jumpWhenIdle_; }
    void jump(double seconds) const override { now_ += seconds; }
    void advance(double seconds) { now_ += seconds; }
    void set(double seconds) { now_ = seconds; }

  private:
    mutable double now_;  // mutable so that an idle run loop can move it through jump()
    bool jumpWhenIdle_;
};

}  // namespace platform

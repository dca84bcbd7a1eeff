// The host clock: monotonic seconds, the time base of run-loop timers, of every
// captured sample's stamp and of pause measurement. Tests substitute FakeClock.
#pragma once

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on CLOCK_MONOTONIC (or the fake's own time).
    virtual double now() const = 0;
};

// CLOCK_MONOTONIC.
class SystemClock final : public Clock {
public:
    double now() const override;
};

// Seconds since 1970 on the system's real-time clock.
double wallClockSeconds();

// A clock that only moves when a test moves it.
class FakeClock final : public Clock {
public:
    explicit FakeClock(double start = 1000.0) : now_(start) {}
    double now() const override { return now_; }
    void advance(double seconds) { now_ += seconds; }
    void set(double seconds) { now_ = seconds; }

private:
    double now_;
};

}  // namespace platform

#pragma once
// Time and blocking waits, behind small interfaces so that the polling loops
// can be driven by a fake clock in tests.

#include <chrono>
#include <cstdint>

namespace corvane::lib {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall clock, milliseconds since 1970-01-01T00:00:00Z.
    virtual std::int64_t nowMillis() const = 0;
    // Wall clock, whole seconds since the epoch (rounded down).
    std::int64_t nowSeconds() const;
    // A clock that only moves forward, in nanoseconds from an arbitrary origin; waits are
    // measured on it so that setting the wall clock neither shortens nor lengthens them. A clock
    // without a source of its own (a test's) reads its wall clock.
    virtual std::int64_t monotonicNanos() const;
};

class SystemClock final : public Clock {
public:
    std::int64_t nowMillis() const override;
    std::int64_t monotonicNanos() const override;
    static const SystemClock& instance();
};

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Blocks for the duration; an interruption ends it with InterruptedException.
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// Sleeps on the real clock. While it sleeps, and only then, SIGINT is caught
// and ends the sleep with InterruptedException instead of ending the process.
class InterruptibleSleeper final : public Sleeper {
public:
    void sleep(std::chrono::milliseconds duration) override;
    static InterruptibleSleeper& instance();
};

}  // namespace corvane::lib

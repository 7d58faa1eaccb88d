/*
 * Tests a sleep that SIGINT can cut short, and the rounding of a clock's seconds. The interrupt
 * test runs a second thread that watches the process's SIGINT handler and sends the signal once
 * the sleep has replaced it. Afterwards the handler must be the one found at the start.
 */
#include "lib/waiting.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/errors.hpp"

namespace corvane::lib {
namespace {

using namespace std::chrono_literals;

TEST(InterruptibleSleeper, SleepsForTheDuration) {
    const auto start = std::chrono::steady_clock::now();
    InterruptibleSleeper::instance().sleep(150ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(InterruptibleSleeper, SigintEndsTheSleepAndTheOldHandlerComesBack) {
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);

    // SIGINT goes out only once the sleep has put its handler in place: any earlier, it would
    // end the whole test binary.
    std::atomic<bool> sent{false};
    std::thread interrupter([&before, &sent] {
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        // If the handler never changes, the thread gives up after 10 s, so the join below cannot
        // hang.
        while (std::chrono::steady_clock::now() < giveUp) {
            struct sigaction current {};
            if (sigaction(SIGINT, nullptr, &current) == 0 &&
                current.sa_handler != before.sa_handler) {
                ::kill(::getpid(), SIGINT);
                sent = true;
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(InterruptibleSleeper::instance().sleep(20s), InterruptedException);
    interrupter.join();
    EXPECT_TRUE(sent) << "the sleep never caught SIGINT";
    // The bound is half the 20 s sleep, so a sleep that ran its full length cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(SystemClock, SecondsAreMillisRoundedDown) {
    struct Fixed : Clock {
        std::int64_t ms;
        explicit Fixed(std::int64_t v) : ms(v) {}
        std::int64_t nowMillis() const override { return ms; }
    };
    EXPECT_EQ(Fixed(1'999).nowSeconds(), 1);
    EXPECT_EQ(Fixed(2'000).nowSeconds(), 2);
    // -1 ms lies in the second before zero; plain integer division would give 0 instead of -1.
    EXPECT_EQ(Fixed(-1).nowSeconds(), -1);
    const auto now = SystemClock::instance().nowSeconds();
    EXPECT_GT(now, 1'700'000'000);
}

}  // namespace
}  // namespace corvane::lib

/*
 * Checks 64-bit arithmetic that stops at kMin and kMax instead of overflowing, running add and
 * subtract over one table of pairs and truncate over single doubles.
 */
#include "util/saturating.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

using saturating::kMax;
using saturating::kMin;

TEST(Saturating, SumsStopAtTheEndsOfTheRange) {
    struct Case {
        std::int64_t a;
        std::int64_t b;
        std::int64_t sum;
        std::int64_t difference;
    };
    // 1'800'000'000 minus kMax still fits, so that difference is exact. 0 minus kMin is one more
    // than kMax and stops there; negating b first would overflow.
    const Case cases[] = {
        {1'800'000'000, 3600, 1'800'003'600, 1'799'996'400},
        {1'800'000'000, kMax, kMax, kMin + 1'800'000'001},
        {kMax, 1, kMax, kMax - 1},
        {kMin + 10, 60, kMin + 70, kMin},
        {kMin, -1, kMin, kMin + 1},
        {-5, kMin, kMin, kMax - 4},
        {0, kMin, kMin, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " and " + std::to_string(c.b));
        EXPECT_EQ(saturating::add(c.a, c.b), c.sum);
        EXPECT_EQ(saturating::subtract(c.a, c.b), c.difference);
    }
}

TEST(Saturating, TruncateDropsTheFractionAndStopsAtTheEnds) {
    EXPECT_EQ(saturating::truncate(3600.9), 3600);
    EXPECT_EQ(saturating::truncate(-2.5), -2);
    EXPECT_EQ(saturating::truncate(0x1p62), std::int64_t{1} << 62);
    // 2^63 is one past kMax, while -2^63 is kMin itself. C++ leaves casting NaN or an out-of-range
    // double to an integer undefined, so these inputs need fixed answers.
    EXPECT_EQ(saturating::truncate(0x1p63), kMax);
    EXPECT_EQ(saturating::truncate(-0x1p63), kMin);
    EXPECT_EQ(saturating::truncate(1e300), kMax);
    EXPECT_EQ(saturating::truncate(-1e300), kMin);
    EXPECT_EQ(saturating::truncate(std::numeric_limits<double>::infinity()), kMax);
    EXPECT_EQ(saturating::truncate(-std::numeric_limits<double>::infinity()), kMin);
    EXPECT_EQ(saturating::truncate(std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace corvane

#pragma once
// 64-bit arithmetic on times that a server or a stored file chose. The results stop at the ends
// of the range instead of wrapping, so an absurd value reads as "never" or "long ago" and never
// as its opposite.

#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::saturating {

inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

inline std::int64_t add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? kMax : kMin;
}

inline std::int64_t subtract(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? kMax : kMin;
}

// The fraction dropped, values beyond the range at its ends, not-a-number as 0.
inline std::int64_t truncate(double d) noexcept {
    if (std::isnan(d)) return 0;
    if (d >= 0x1p63) return kMax;
    if (d < -0x1p63) return kMin;
    return static_cast<std::int64_t>(d);
}

}  // namespace corvane::saturating

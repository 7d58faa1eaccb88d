#pragma once
// What the HTTP client says when an answer passes a bound on what is read of it.

#include <string>

namespace corvane::testing {

// Its own bound, on everything read for one answer.
inline const std::string kAnswerTooLarge =
    "The server's answer is larger than the limit of 1 MiB; it was not read further";
// libcurl's, which lie below it: on all the header lines, interim answers included, and on one.
inline const std::string kHeadersTooLarge =
    "The server's answer headers are larger than the limit of 300 KiB; they were not read further";
inline const std::string kHeaderLineTooLong =
    "The server's answer headers are too large: a line reached the limit of 100 KiB; they were "
    "not read further";

}  // namespace corvane::testing

#pragma once
// Steps that sign, issue and agent share.

#include <optional>
#include <string>

namespace corvane::cli {

// The --timezone text exactly as typed when it is not blank, else the system's zone.
std::string effectiveTimeZone(const std::optional<std::string>& timezone);

// One line on stdout / stderr, flushed.
void printLine(const std::string& line);
void printErrorLine(const std::string& line);

}  // namespace corvane::cli

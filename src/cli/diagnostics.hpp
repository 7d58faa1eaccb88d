#pragma once
// Trace, information and warning lines of the commands. Silent unless SPDLOG_LEVEL asks
// for them (e.g. SPDLOG_LEVEL=debug or SPDLOG_LEVEL=off,InitCommand=debug); they go to
// stderr so that they never mix with a command's result on stdout.

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace corvane::cli {

// Turns every logger off, then applies SPDLOG_LEVEL.
void configureDiagnostics();

// The logger named after a class, e.g. diagnosticLogger("InitCommand").
std::shared_ptr<spdlog::logger> diagnosticLogger(const std::string& name);

}  // namespace corvane::cli

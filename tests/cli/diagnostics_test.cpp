// The trace lines of the commands: whatever they quote reaches the log without control characters.
#include "cli/diagnostics.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

namespace corvane::cli {
namespace {

TEST(Diagnostics, MessagesAreEscapedWhateverSinkTheLoggerGets) {
    const auto log = diagnosticLogger("DiagnosticsTest");
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    log->sinks() = {sink};
    log->set_level(spdlog::level::debug);

    log->debug("ENTER sign: connectionTarget={}", "alice@host\x1b[2J\nFAKE");
    log->warn("Certificate request failed: {}", "\u009b31mred\x7f");
    log->info("plain {} stays", "caf\xc3\xa9 \\x1b");

    EXPECT_EQ(out.str(),
              "debug ENTER sign: connectionTarget=alice@host\\x1b[2J\\x0aFAKE\n"
              "warning Certificate request failed: \\u009b31mred\\x7f\n"
              "info plain caf\xc3\xa9 \\x1b stays\n");
    // Asking again by the same name must return this logger, not a new one.
    EXPECT_EQ(diagnosticLogger("DiagnosticsTest"), log);
}

}  // namespace
}  // namespace corvane::cli

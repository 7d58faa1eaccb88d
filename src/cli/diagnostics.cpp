#include "cli/diagnostics.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace corvane::cli {

void configureDiagnostics() {
    spdlog::set_level(spdlog::level::off);
    spdlog::cfg::load_env_levels();
}

std::shared_ptr<spdlog::logger> diagnosticLogger(const std::string& name) {
    if (auto existing = spdlog::get(name)) return existing;
    // Registration applies the level that configureDiagnostics() chose for this name.
    return spdlog::stderr_color_mt(name);
}

}  // namespace corvane::cli

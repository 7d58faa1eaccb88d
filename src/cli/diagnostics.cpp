#include "cli/diagnostics.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "util/text.hpp"

namespace corvane::cli {
namespace {

// Trace lines quote targets, paths and server values: the message goes to every sink through
// text::visible, whatever sinks the logger is given later. The sinks' own colours stay.
class VisibleLogger final : public spdlog::logger {
  public:
    using spdlog::logger::logger;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string safe =
            text::visible(std::string_view(msg.payload.data(), msg.payload.size()));
        spdlog::details::log_msg copy(msg);
        copy.payload = spdlog::string_view_t(safe.data(), safe.size());
        spdlog::logger::sink_it_(copy);
    }
};

}  // namespace

void configureDiagnostics() {
    spdlog::set_level(spdlog::level::off);
    spdlog::cfg::load_env_levels();
}

std::shared_ptr<spdlog::logger> diagnosticLogger(const std::string& name) {
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<VisibleLogger>(
        name, std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    // Registration applies the level that configureDiagnostics() chose for this name.
    spdlog::initialize_logger(logger);
    return logger;
}

}  // namespace corvane::cli

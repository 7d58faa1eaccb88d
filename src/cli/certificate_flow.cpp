#include "cli/certificate_flow.hpp"

#include <cstdio>

#include "util/text.hpp"
#include "util/time_zone.hpp"

namespace corvane::cli {
namespace {

void line(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

std::string effectiveTimeZone(const std::optional<std::string>& timezone) {
    if (timezone && !text::is_blank(*timezone)) return *timezone;
    return platform::default_time_zone_id();
}

void printLine(const std::string& text) { line(stdout, text); }
void printErrorLine(const std::string& text) { line(stderr, text); }

}  // namespace corvane::cli

/*
 * Tells the user that a certificate request is waiting for approval. When the shared
 * ApprovalNotice is called with a pending request, it works out the seconds left, builds the line
 * and sends it through writer(), which chooses the descriptor anew for each notice.
 */
#include "cli/cli_user_output.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "util/console.hpp"
#include "util/fdio.hpp"
#include "util/text.hpp"

namespace corvane::cli {
namespace {

class ApprovalNotice final : public lib::CorvaneClient::ApprovalListener {
  public:
    void onPending(const std::string& /*transactionId*/,
                   std::chrono::system_clock::time_point expiresAt) override {
        const auto left = CliUserOutput::secondsLeft(expiresAt, std::chrono::system_clock::now());
        CliUserOutput::writer().println(CliUserOutput::approvalNoticeLine(left));
    }
};

}  // namespace

void LineWriter::println(std::string_view line) {
    (void)fdio::write_all(fd_, text::visible(line) + "\n");
}

lib::CorvaneClient::ApprovalListener& CliUserOutput::approvalNotice() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static ApprovalNotice notice;
    return notice;
}

LineWriter CliUserOutput::writer() {
    // Whatever the streams still buffer goes out first, so the notice keeps its place.
    std::cout.flush();
    std::cerr.flush();
    // C stdio has buffers of its own, and LineWriter bypasses these as well by writing straight to
    // the descriptor.
    std::fflush(stdout);
    std::fflush(stderr);
    return LineWriter(platform::has_interactive_console() ? STDOUT_FILENO : STDERR_FILENO);
}

std::int64_t CliUserOutput::secondsLeft(std::chrono::system_clock::time_point expiresAt,
                                        std::chrono::system_clock::time_point now) {
    // Covers an expiry already past; the cast below drops fractions, so 2.9 seconds give 2.
    if (expiresAt <= now) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(expiresAt - now).count();
}

std::string CliUserOutput::approvalNoticeLine(std::int64_t secondsLeft) {
    return "Approval required: open Corvane Authenticator and approve this request (expires in " +
           std::to_string(secondsLeft) + "s).";
}

}  // namespace corvane::cli

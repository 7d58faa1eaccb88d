#pragma once
// Notices for the person at the terminal while a certificate request waits on them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/corvane_client.hpp"

namespace corvane::cli {

// Writes whole lines to one descriptor, each flushed at once and through text::visible.
class LineWriter {
  public:
    explicit LineWriter(int fd) : fd_(fd) {}
    // Failures to write are dropped: a notice must never end the request it belongs to.
    void println(std::string_view line);
    int fd() const { return fd_; }

  private:
    int fd_;
};

class CliUserOutput {
  public:
    CliUserOutput() = delete;

    // The one listener that prints the approval notice; shared and stateless.
    static lib::CorvaneClient::ApprovalListener& approvalNotice();

    // The terminal itself (through standard output's descriptor) when standard input and
    // standard output are both terminals, else standard error.
    static LineWriter writer();

    // Whole seconds from `now` to `expiresAt`, rounded down, never below 0.
    static std::int64_t secondsLeft(std::chrono::system_clock::time_point expiresAt,
                                    std::chrono::system_clock::time_point now);
    // "Approval required: open Corvane Authenticator and approve this request (expires in Ns)."
    static std::string approvalNoticeLine(std::int64_t secondsLeft);
};

}  // namespace corvane::cli

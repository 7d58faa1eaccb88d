// The approval notice's count of seconds and its text.
#include "cli/cli_user_output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

TEST(CliUserOutput, SecondsLeftRoundDownAndNeverGoNegative) {
    // A fixed whole-second instant, so the one-nanosecond cases sit exactly on either side of a
    // second.
    const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
    struct Case {
        std::chrono::nanoseconds ahead;
        std::int64_t expected;
    };
    // The count is floored, so a request is never shown as lasting longer than it does: 90 s less
    // 1 ns gives 89, and 999 ms gives 0. Past expiries stay at 0.
    const Case cases[] = {{90s, 90},  {90s - 1ns, 89}, {89s + 999ms, 89}, {1s, 1},
                          {999ms, 0}, {0s, 0},         {-1ns, 0},         {-3600s, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(
            CliUserOutput::secondsLeft(
                now + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.ahead),
                now),
            c.expected)
            << c.ahead.count();
    }
}

TEST(CliUserOutput, NoticeText) {
    EXPECT_EQ(CliUserOutput::approvalNoticeLine(89),
              "Approval required: open Corvane Authenticator and approve this request (expires in "
              "89s).");
    EXPECT_EQ(&CliUserOutput::approvalNotice(), &CliUserOutput::approvalNotice());
}

TEST(LineWriter, WritesWholeLinesWithoutControlCharacters) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    LineWriter writer(fds[1]);
    writer.println("notice");
    writer.println("a\x1b[2Jb\rc\xc2\x9b");
    ::close(fds[1]);
    std::string written;
    char buffer[256];
    // The loop ends when read returns 0, which happens only because the write end is already
    // closed.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        written.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    EXPECT_EQ(written, "notice\na\\x1b[2Jb\\x0dc\\u009b\n");
}

}  // namespace
}  // namespace corvane::cli

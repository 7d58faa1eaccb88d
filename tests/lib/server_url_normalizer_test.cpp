/*
 * Checks the URL normaliser mainly through one table, in which a row pairs an input with either
 * the canonical text or the exact refusal message. The table test normalises accepted inputs
 * twice, and for refused ones compares the message and whether a nested cause is attached. Two
 * smaller tests follow: one reads the cause behind an unparsable URL, the other makes sure that
 * host case and an explicit port 443 are not folded away.
 */
#include "lib/server_url_normalizer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/errors.hpp"

namespace corvane::lib {
namespace {

constexpr const char* kBlank = "Server URL cannot be blank";
constexpr const char* kScheme = "Server URL scheme must be http or https";
constexpr const char* kHost = "Server URL must include a host";
constexpr const char* kPath = "Server URL must not include a path";
constexpr const char* kExtra = "Server URL must not include user-info, query, or fragment";

// An empty canonical marks the row as a refusal, so a row must fill exactly one of canonical and
// failure.
struct Row {
    // Absent input (nullopt) and an empty string are separate cases, though both end in kBlank.
    std::optional<std::string> input;
    std::string canonical;  // empty when the input is refused
    std::string failure;    // the message when refused
};

// The prefix built here is also what EdgeTable looks for when it decides whether a cause must be
// attached, so change both together.
std::string invalid(const std::string& input) { return "Invalid server URL: " + input; }

const Row kRows[] = {
    {"server", "https://server", ""},
    {"server:8443", "https://server:8443", ""},
    {"localhost", "https://localhost", ""},
    {"10.0.0.5:9000", "https://10.0.0.5:9000", ""},
    {"http://server", "http://server", ""},
    {"HTTPS://Server:443/", "https://Server:443", ""},
    {"https://server:0443", "https://server:443", ""},
    {"https://server:", "https://server", ""},
    {"https://[::1]:8443", "https://[::1]:8443", ""},
    {"[::1]", "https://[::1]", ""},
    {"[2001:db8::10.0.0.1]:7", "https://[2001:db8::10.0.0.1]:7", ""},
    {"https://server:99999", "https://server:99999", ""},  // no range beyond 32 bits
    {"  https://server:8443 \t", "https://server:8443", ""},
    {"\tserver\n", "https://server", ""},
    {"https://server.example.com.", "https://server.example.com.", ""},
    {"https://server?x=1/path", "", kExtra},

    {std::nullopt, "", kBlank},
    {"", "", kBlank},
    {" \t\r\n", "", kBlank},

    {"ftp://server", "", kScheme},
    {"FTP://server/api", "", kScheme},

    {"https://server/api", "", kPath},
    {"server/api", "", kPath},
    {"https://server//", "", kPath},
    {"https://server/%20x", "", kPath},
    {"https://user@server/api", "", kPath},  // path is checked before user-info

    {"https://server?x=1", "", kExtra},
    {"https://server?", "", kExtra},
    {"https://server#top", "", kExtra},
    {"https://server/#", "", kExtra},
    {"https://user@server", "", kExtra},
    {"https://@server", "", kExtra},

    {"https://my_host", "", kHost},
    {"https://b\xC3\xBC"
     "cher.example",
     "", kHost},
    {"https://server:http", "", kHost},
    {"https:///srv", "", kHost},
    {"https://server:2147483648", "", kHost},
    {"https://server:80:81", "", kHost},
    {"https://-server", "", kHost},
    {"https://server-.example", "", kHost},
    {"https://1.2.3.4.5", "", kHost},

    {"https://bad host", "", invalid("https://bad host")},
    {"http://", "", invalid("http://")},
    {" https://bad host ", "", invalid(" https://bad host ")},  // the input as given, untrimmed
    {"https://[::1", "", invalid("https://[::1")},
    {"https://[::1]x", "", invalid("https://[::1]x")},
    {"https://[12345::]", "", invalid("https://[12345::]")},
    {"https://[1::2::3]", "", invalid("https://[1::2::3]")},
    {"https://[1:2:3:4:5:6:7]", "", invalid("https://[1:2:3:4:5:6:7]")},
    {"https://server/a b", "", invalid("https://server/a b")},
    {"https://server/%zz", "", invalid("https://server/%zz")},
    {"https://server#a#b", "", invalid("https://server#a#b")},
    {"https://a\nb", "", invalid("https://a\nb")},
};

TEST(ServerUrlNormalizer, EdgeTable) {
    for (const Row& row : kRows) {
        const std::string label = row.input ? "input '" + *row.input + "'" : "absent input";
        if (!row.canonical.empty()) {
            try {
                const std::string canonical = ServerUrlNormalizer::normalize(row.input);
                EXPECT_EQ(canonical, row.canonical) << label;
                // Stored values are normalised again on every read.
                EXPECT_EQ(ServerUrlNormalizer::normalize(canonical), canonical) << label;
            } catch (const std::exception& e) {
                // Catching here keeps one failing row from ending the loop, so the remaining rows
                // are still checked.
                ADD_FAILURE() << label << " failed: " << e.what();
            }
            continue;
        }
        try {
            const std::string canonical = ServerUrlNormalizer::normalize(row.input);
            ADD_FAILURE() << label << " gave " << canonical;
        } catch (const InvalidArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), row.failure) << label;
            // Only a text that is no URI at all carries the parser's failure as cause.
            const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            // std::throw_with_nested throws a type that also derives from std::nested_exception,
            // which the cast finds. The pointer can still be null if nothing was being handled at
            // the time, hence both conditions.
            const bool has_cause = nested != nullptr && nested->nested_ptr() != nullptr;
            // Comparing two booleans checks both directions: a missing cause fails, and so does a
            // cause on a blank, scheme, host, path or extra refusal.
            EXPECT_EQ(has_cause, row.failure.rfind("Invalid server URL: ", 0) == 0) << label;
        }
    }
}

TEST(ServerUrlNormalizer, CauseOfAnInvalidUrlNamesTheParseFailure) {
    try {
        ServerUrlNormalizer::normalize("https://bad host");
        FAIL() << "no failure";
    } catch (const InvalidArgumentException& e) {
        // std::current_exception() is only set while the handler runs, so the chain has to be
        // taken inside the catch block.
        const auto chain = failure_chain(std::current_exception());
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[1].message.value_or(""),
                  "Illegal character in authority at index 8: https://bad host");
    }
}

TEST(ServerUrlNormalizer, HostCaseAndDefaultPortStayDistinct) {
    EXPECT_NE(ServerUrlNormalizer::normalize("Server"), ServerUrlNormalizer::normalize("server"));
    // Port 443 is the https default, yet "server:443" and "server" remain two different canonical
    // values.
    EXPECT_NE(ServerUrlNormalizer::normalize("server:443"),
              ServerUrlNormalizer::normalize("server"));
}

}  // namespace
}  // namespace corvane::lib

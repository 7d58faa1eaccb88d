#pragma once
// The scripted Corvane server (tests/server/corvane_test_server.py) as a child process:
// HTTP and HTTPS on 127.0.0.1, a script of answers, and a record of every request.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace corvane::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;                                          // raw bytes
    bool tls = false;

    // The first header of that name, compared without case.
    std::optional<std::string> header(std::string_view name) const;
    // Every header name, lower-cased and sorted.
    std::vector<std::string> header_names() const;
};

struct TestServerOptions {
    // Host name of the self-signed certificate; empty for no HTTPS listener.
    std::string tls_host = "corvane-test.invalid";
};

class TestServer {
public:
    explicit TestServer(const TestServerOptions& options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::string http_url() const;   // http://127.0.0.1:<port>
    std::string https_url() const;  // https://127.0.0.1:<port>
    const std::filesystem::path& certificate() const { return certificate_; }
    // The SSH user CA's public key file that signs every certificate the server hands out.
    const std::filesystem::path& ca_public_key() const { return ca_public_key_; }

    // Rules as corvane_test_server.py describes them; set_rules replaces the script.
    void set_rules(const nlohmann::json& rules);
    void add_rules(const nlohmann::json& rules);
    std::vector<RecordedRequest> requests();
    // The one request recorded since the last reset; fails the test if there are more or none.
    RecordedRequest only_request();
    void clear_requests();
    void reset();  // no rules, no requests

    // The status line and header lines, up to and with the empty line, of the answer the
    // script gives to a plain GET of `path` (a request like any other).
    std::string answer_head(std::string_view path);

    // A control call ("GET", "health"); the answer document.
    nlohmann::json control(std::string_view method, std::string_view action,
                           const nlohmann::json& body = nullptr);

private:
    std::filesystem::path dir_;
    std::unique_ptr<Process> process_;
    int http_port_ = 0;
    int https_port_ = 0;
    std::filesystem::path certificate_;
    std::filesystem::path ca_public_key_;
};

}  // namespace corvane::testing

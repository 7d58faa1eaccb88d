/*
 * Runs the Python test server as a child process and steers it over HTTP. The constructor starts
 * the script and reads one JSON line from its stdout, which supplies the ports and key material.
 * Later calls go through control(), which sends a request below /__control/ to the plain HTTP port
 * and parses the JSON reply; the rule, recording and reset methods are thin layers over it. Each
 * exchange opens its own connection, so no connection state passes between calls.
 */
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "util/base64.hpp"
#include "util/text.hpp"

namespace corvane::testing {
namespace {

// Owns the descriptor, so the exceptions thrown by fail() do not leak it. Copying is ruled out
// because two owners would close the same number twice.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Adds the text of errno, so it must be called straight after the failing call.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("test server: " + what + ": " + std::strerror(errno));
}

// A plain HTTP/1.1 exchange with Connection: close, independent of the client under test:
// the answer as it came.
std::string plain_exchange(int port, const std::string& request) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) fail("socket");
    // A server that stops answering makes recv() fail after 10 seconds without data, and the test
    // reports an error instead of hanging.
    timeval tv{10, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        fail("connect");
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE.
        ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) fail("send");
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buf[65536];
    while (true) {
        ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
        // The end of the connection marks the end of the answer; Content-Length is not looked at.
        // A request must therefore ask for Connection: close, or the loop would run into the
        // receive time-out.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("recv");
        }
        reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply;
}

std::pair<int, std::string> control_exchange(int port, const std::string& request) {
    const std::string reply = plain_exchange(port, request);
    auto head_end = reply.find("\r\n\r\n");
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) {
        throw std::runtime_error("test server: malformed control answer: " + reply);
    }
    // For "HTTP/1.1 200 OK" the number starts at offset 9 and atoi stops at the space, giving 200.
    // The body is what follows the 4 characters of the blank line, with no decoding of a chunked
    // transfer.
    return {std::atoi(reply.c_str() + 9), reply.substr(head_end + 4)};
}

std::filesystem::path make_state_dir() {
    const char* base = std::getenv("CORVANE_TEST_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-server-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    return tmpl;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Header names are case-insensitive in HTTP, so both sides are lowered. With a repeated header
    // the first one wins.
    const std::string wanted = text::to_lower_ascii(name);
    for (const auto& [n, v] : headers) {
        if (text::to_lower_ascii(n) == wanted) return v;
    }
    return std::nullopt;
}

// Repeated headers stay repeated, so a test can compare the exact sorted list: "Host", "Accept",
// "accept" gives "accept", "accept", "host".
std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(text::to_lower_ascii(h.first));
    std::sort(names.begin(), names.end());
    return names;
}

TestServer::TestServer(const TestServerOptions& options) : dir_(make_state_dir()) {
    std::vector<std::string> argv{CORVANE_PYTHON,
                                  std::string(CORVANE_TESTS_DIR) + "/server/corvane_test_server.py",
                                  "--state-dir", dir_.string()};
    if (options.tls_host.empty()) {
        argv.emplace_back("--no-https");
    } else {
        argv.insert(argv.end(), {"--tls-host", options.tls_host});
    }
    process_ = std::make_unique<Process>(argv);
    // Output can arrive in pieces, so the "ready" text alone may be only half of the line. Waiting
    // for the closing brace with its line end as well lets the parser below see a whole object.
    bool ready = process_->wait_for_output("\"ready\"", std::chrono::seconds(20)) &&
                 process_->wait_for_output("}\n", std::chrono::seconds(5));
    if (!ready) {
        throw std::runtime_error("test server did not start: " + process_->out() + process_->err());
    }
    const std::string& out = process_->out();
    auto line = nlohmann::json::parse(out.substr(0, out.find('\n')));
    http_port_ = line.at("http_port").get<int>();
    ca_public_key_ = line.at("ca_public_key").get<std::string>();
    // A null port means that no HTTPS listener runs; https_url() recognises that case by port 0.
    if (!line.at("https_port").is_null()) {
        https_port_ = line.at("https_port").get<int>();
        certificate_ = line.at("certificate").get<std::string>();
    }
}

TestServer::~TestServer() {
    if (process_) {
        // SIGTERM lets the script end by itself; wait() kills it if its output is still open after
        // 10 seconds. The state folder is removed only after that.
        process_->signal(SIGTERM);
        process_->wait(std::chrono::seconds(10));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string TestServer::http_url() const {
    return "http://127.0.0.1:" + std::to_string(http_port_);
}

std::string TestServer::https_url() const {
    if (https_port_ == 0) throw std::logic_error("test server runs without HTTPS");
    return "https://127.0.0.1:" + std::to_string(https_port_);
}

// control("PUT", "script", ...) sends "PUT /__control/script". A null body goes out as
// Content-Length 0, not as the text "null". Any status but 200 throws with the reply, so callers
// can rely on a parsed answer.
nlohmann::json TestServer::control(std::string_view method, std::string_view action,
                                   const nlohmann::json& body) {
    std::string payload = body.is_null() ? std::string() : body.dump();
    std::string request = std::string(method) + " /__control/" + std::string(action) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(payload.size()) + "\r\n\r\n" + payload;
    auto [status, reply] = control_exchange(http_port_, request);
    if (status != 200) {
        throw std::runtime_error("test server control call " + std::string(action) + " failed (" +
                                 std::to_string(status) + "): " + reply);
    }
    return nlohmann::json::parse(reply);
}

// Returns the status line and headers as sent, blank line included. The status is not checked, so
// error answers can be examined too.
std::string TestServer::answer_head(std::string_view path) {
    const std::string reply = plain_exchange(
        http_port_, "GET " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        throw std::runtime_error("test server: an answer without a header block: " + reply);
    }
    return reply.substr(0, head_end + 4);
}

void TestServer::set_rules(const nlohmann::json& rules) {
    // The double braces build an object, {"rules": ...}, around the value given.
    control("PUT", "script", {{"rules", rules}});
}

void TestServer::add_rules(const nlohmann::json& rules) {
    control("POST", "rules", {{"rules", rules}});
}

std::vector<RecordedRequest> TestServer::requests() {
    std::vector<RecordedRequest> out;
    // Kept in a named variable because the loop refers into it; a temporary could be destroyed
    // before the first pass.
    const nlohmann::json answer = control("GET", "requests");
    for (const auto& r : answer.at("requests")) {
        RecordedRequest rec;
        rec.method = r.at("method").get<std::string>();
        rec.target = r.at("target").get<std::string>();
        rec.path = r.at("path").get<std::string>();
        for (const auto& h : r.at("headers")) {
            rec.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        }
        // Base64 carries bodies of arbitrary bytes, which a JSON string cannot hold unless they
        // are valid UTF-8.
        auto bytes = base64::decode(r.at("body_base64").get<std::string>());
        rec.body.assign(bytes.begin(), bytes.end());
        rec.tls = r.at("tls").get<bool>();
        out.push_back(std::move(rec));
    }
    return out;
}

RecordedRequest TestServer::only_request() {
    auto all = requests();
    // EXPECT_EQ marks the test as failed but carries on, so the caller still gets a record: an
    // empty one for no requests, the first one for several.
    EXPECT_EQ(all.size(), 1u) << "requests recorded by the test server";
    if (all.empty()) return {};
    return all.front();
}

void TestServer::clear_requests() { control("DELETE", "requests"); }

void TestServer::reset() { control("POST", "reset"); }

}  // namespace corvane::testing

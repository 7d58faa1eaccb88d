#include "lib/corvane_http_client.hpp"

#include <curl/curl.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace corvane::lib {
namespace {

constexpr std::string_view kDeviceAuthorizationPath = "/oauth2/device_authorization";
constexpr std::string_view kTokenPath = "/oauth2/token";
constexpr std::string_view kSignPath = "/api/v1/ssh/sign";
constexpr std::string_view kSignResumePath = "/api/v1/ssh/sign/resume";
constexpr std::string_view kSignCancelPath = "/api/v1/ssh/sign/cancel";
constexpr std::string_view kDevicesPath = "/api/v1/devices/";
constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kJsonType = "application/json";

// libcurl's process-wide set-up runs when the first client is made, never at program start.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK) {
            throw IllegalStateException(std::string("Failed to initialise the HTTP library: ") +
                                        curl_easy_strerror(rc));
        }
    });
}

struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Header lines carry the access token and the proof: cleared before they are released.
struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept {
        for (curl_slist* p = list; p != nullptr; p = p->next) {
            if (p->data != nullptr) explicit_bzero(p->data, std::strlen(p->data));
        }
        curl_slist_free_all(list);
    }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct UrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
    void operator()(char* s) const noexcept { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

struct IconvCloser {
    iconv_t cd;
    ~IconvCloser() { iconv_close(cd); }
};

// ---- text encodings -------------------------------------------------------------------------

bool is_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

void append_escape(std::string& out, unsigned char c) {
    out += '%';
    out += kUpperHex[c >> 4];
    out += kUpperHex[c & 0x0F];
}

// HTML form encoding of the UTF-8 bytes.
void append_form_encoded(std::string& out, std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            append_escape(out, c);
        }
    }
}

using FormFields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

std::string formEncode(FormFields fields) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (!first) out += '&';
        first = false;
        append_form_encoded(out, name);
        out += '=';
        append_form_encoded(out, value);
    }
    return out;
}

// One path segment: only RFC 3986 unreserved characters stay as they are.
std::string encode_path_segment(std::string_view s) {
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Well-formed UTF-8 kept, each maximal ill-formed part replaced by U+FFFD.
std::string sanitise_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j <= need && i + j < in.size(); ++j) {
            auto b = static_cast<unsigned char>(in[i + j]);
            if (j == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        }
        if (j == need + 1) {
            out.append(in.substr(i, j));
        } else {
            out += kReplacement;
        }
        i += j;
    }
    return out;
}

// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
std::string charset_of(const char* content_type) {
    if (content_type == nullptr) return {};
    std::string_view rest(content_type);
    auto semicolon = rest.find(';');
    while (semicolon != std::string_view::npos) {
        rest.remove_prefix(semicolon + 1);
        semicolon = rest.find(';');
        std::string_view param = text::trim(rest.substr(0, semicolon));
        auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (text::to_lower_ascii(text::trim(param.substr(0, eq))) != "charset") continue;
        std::string_view value = text::trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return text::to_lower_ascii(value);
    }
    return {};
}

bool plain_charset_name(std::string_view name) {
    if (name.empty()) return false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        // iconv reads suffixes such as "//TRANSLIT" from the name; a server does not get to.
        if (!(is_alnum(c) || c == '-' || c == '_' || c == '.' || c == ':')) return false;
    }
    return true;
}

// The body as UTF-8 text, decoded by the charset the answer names; UTF-8 when it names none
// or one that is not supported. Undecodable bytes become U+FFFD.
std::string decode_body(const std::string& body, const char* content_type) {
    std::string charset = charset_of(content_type);
    if (charset.empty() || charset == "utf-8" || charset == "utf8" ||
        !plain_charset_name(charset)) {
        return sanitise_utf8(body);
    }
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return sanitise_utf8(body);
    IconvCloser closer{cd};

    std::string out;
    std::vector<char> chunk(4096);
    std::vector<char> input(body.begin(), body.end());
    char* in = input.data();
    std::size_t in_left = input.size();
    bool flushed = false;
    while (!flushed) {
        char* o = chunk.data();
        std::size_t o_left = chunk.size();
        // With the input used up, one more call writes what a stateful charset still holds.
        bool flushing = in_left == 0;
        std::size_t rc = flushing ? iconv(cd, nullptr, nullptr, &o, &o_left)
                                  : iconv(cd, &in, &in_left, &o, &o_left);
        int err = errno;
        out.append(chunk.data(), chunk.size() - o_left);
        if (rc != static_cast<std::size_t>(-1)) {
            flushed = flushing;
        } else if (err == EILSEQ && !flushing) {
            out += kReplacement;
            ++in;
            --in_left;
        } else if (err != E2BIG) {
            out += kReplacement;  // EINVAL: the input ends inside a sequence
            in_left = 0;
        }
    }
    explicit_bzero(input.data(), input.size());
    return out;
}

// ---- URLs -----------------------------------------------------------------------------------

bool uri_char(unsigned char c) {
    if (is_alnum(c)) return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An absolute http or https URL with a host, in the characters a URL may hold.
void check_url(const std::string& url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        bool ok = uri_char(c);
        if (ok && c == '%') {
            ok = i + 2 < url.size() && hex_digit(url[i + 1]) && hex_digit(url[i + 2]);
        }
        if (!ok) {
            throw InvalidArgumentException("Illegal character in URL at index " +
                                           std::to_string(i) + ": " + url);
        }
    }
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) throw InputOutputException("Out of memory while parsing a URL");
    CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (uc != CURLUE_OK) {
        throw InvalidArgumentException(std::string(curl_url_strerror(uc)) + ": " + url);
    }
    auto part = [&](CURLUPart which) -> std::string {
        char* raw = nullptr;
        if (curl_url_get(parsed.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
        CurlString owned(raw);
        return std::string(owned.get());
    };
    std::string scheme = part(CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") {
        throw InvalidArgumentException("Not an http or https URL: " + url);
    }
    // libcurl reads "http:///x" as the host "x"; a URL parser proper sees no authority there.
    auto authority = url.find("://");
    if (authority == std::string::npos || url.compare(authority + 3, 1, "/") == 0 ||
        part(CURLUPART_HOST).empty()) {
        throw InvalidArgumentException("URL has no host: " + url);
    }
}

// A header value must not be able to end its line and start another; the name alone is
// reported, since values carry tokens.
void check_header_line(std::string_view line) {
    for (char ch : line) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            throw InvalidArgumentException("Illegal character in the value of the " +
                                           std::string(line.substr(0, line.find(':'))) + " header");
        }
    }
}

// ---- curl options ---------------------------------------------------------------------------

template <typename T>
void set_option(CURL* h, CURLoption option, T value, const char* what) {
    CURLcode rc = curl_easy_setopt(h, option, value);
    if (rc != CURLE_OK) {
        throw IllegalStateException(std::string("Failed to set up the HTTP client (") + what +
                                    "): " + curl_easy_strerror(rc));
    }
}

void set_insecure_tls(CURL* h) {
    try {
        set_option(h, CURLOPT_SSL_VERIFYPEER, 0L, "peer verification");
        set_option(h, CURLOPT_SSL_VERIFYHOST, 0L, "host name verification");
    } catch (...) {
        std::throw_with_nested(IllegalStateException("Failed to build insecure SSL context"));
    }
}

// Everything read for one answer counts against one bound: the status and header lines of
// interim answers and of the answer itself, its body and any trailer lines.
struct AnswerSink {
    CURL* handle = nullptr;
    std::string body;
    std::size_t read = 0;
    std::size_t header_bytes = 0;  // the lines before the body
    bool in_body = false;          // the final answer's header block has ended
    bool too_large = false;

    bool count(std::size_t n) {
        if (n > kMaxAnswerBytes - read) {
            too_large = true;
            return false;
        }
        read += n;
        return true;
    }
};

// Refusing a piece (returning less than its size) makes libcurl end the transfer at once.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* sink) {
    auto* answer = static_cast<AnswerSink*>(sink);
    const std::size_t n = size * count;
    if (!answer->count(n)) return 0;
    answer->body.append(data, n);
    return n;
}

// Header and trailer lines are not kept here, but libcurl keeps every one for its header API
// at several times its size: counting them is what bounds that memory.
std::size_t count_header_line(char* data, std::size_t size, std::size_t count, void* sink) {
    auto* answer = static_cast<AnswerSink*>(sink);
    const std::size_t n = size * count;
    if (!answer->count(n)) return 0;
    if (!answer->in_body) {
        answer->header_bytes += n;
        const std::string_view line(data, n);
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(answer->handle, CURLINFO_RESPONSE_CODE, &status);
            answer->in_body = status >= 200;  // an interim answer's block is followed by another
        }
    }
    return n;
}

// libcurl's own bound on the header lines of one transfer, interim answers included; past it
// the transfer ends with a receive failure.
constexpr std::size_t kCurlHeaderBytes = 300 * 1024;

// Which of libcurl's own bounds on header text, both below ours, ended the transfer: the whole
// header lines, or one line (whose buffer reports running out of memory once it reaches
// CURL_MAX_HTTP_HEADER). An out-of-memory failure before the request went out or once the body
// began is a real one.
enum class HeaderBound { none, all_lines, one_line };

HeaderBound passed_curl_header_bound(CURL* h, CURLcode rc, const AnswerSink& sink) {
    if (rc == CURLE_RECV_ERROR) {
        return sink.header_bytes > kCurlHeaderBytes ? HeaderBound::all_lines : HeaderBound::none;
    }
    if (rc != CURLE_OUT_OF_MEMORY || sink.in_body) return HeaderBound::none;
    long sent = 0;
    return curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0
               ? HeaderBound::one_line
               : HeaderBound::none;
}

std::string kib(std::size_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }

// Each message names the bound that stopped the answer.
[[noreturn]] void answer_too_large(HeaderBound bound) {
    switch (bound) {
        case HeaderBound::all_lines:
            throw InputOutputException("The server's answer headers are larger than the limit of " +
                                       kib(kCurlHeaderBytes) + "; they were not read further");
        case HeaderBound::one_line:
            throw InputOutputException(
                "The server's answer headers are too large: a line reached the limit of " +
                kib(CURL_MAX_HTTP_HEADER) + "; they were not read further");
        case HeaderBound::none:
            break;
    }
    throw InputOutputException("The server's answer is larger than the limit of " +
                               std::to_string(kMaxAnswerBytes / (1024 * 1024)) +
                               " MiB; it was not read further");
}

// Request headers and bodies carry tokens: cleared when the request is done, however it ends.
struct WipeOnExit {
    std::vector<std::string>& headers;
    std::string* body = nullptr;
    ~WipeOnExit() {
        for (auto& h : headers) crypto::wipe(h);
        if (body != nullptr) crypto::wipe(*body);
    }
};

struct Answer {
    int status = 0;
    std::string body;  // decoded text

    Answer() = default;
    Answer(Answer&&) = default;
    Answer& operator=(Answer&&) = delete;
    ~Answer() { crypto::wipe(body); }
};

nlohmann::json parse_answer(const std::string& body) {
    auto doc = jsonio::read_document(body, jsonio::BlankText::absent);
    return doc ? std::move(*doc) : nlohmann::json::object();
}

std::string compact_json(const nlohmann::ordered_json& body) {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A header line for libcurl, which drops a header whose value is empty unless written "Name;".
std::string header(std::string_view name, std::string_view value,
                   std::string_view value_prefix = {}) {
    std::string line(name);
    if (value_prefix.empty() && value.empty()) {
        line += ';';
    } else {
        line += ": ";
        line += value_prefix;
        line += value;
    }
    return line;
}

std::string join(std::string_view a, std::string_view b) {
    std::string s(a);
    s += b;
    return s;
}

}  // namespace

// ---- CorvaneApiException --------------------------------------------------------------------

CorvaneApiException::CorvaneApiException(int statusCode, std::string_view operation,
                                         std::string responseBody)
    : InputOutputException("Server returned " + std::to_string(statusCode) + " for " +
                           std::string(operation) + ": " +
                           text::excerpt(responseBody, kQuotedServerTextBytes)),
      statusCode_(statusCode),
      responseBody_(std::move(responseBody)) {}

// ---- CorvaneHttpClient ----------------------------------------------------------------------

struct CorvaneHttpClient::Impl {
    Easy easy;
    bool insecure = false;
    HttpTimeouts timeouts;
    char error[CURL_ERROR_SIZE] = {};

    enum class Method { post, del };

    // Everything that holds for every request of this client.
    void apply_client_options() {
        CURL* h = easy.get();
        set_option(h, CURLOPT_ERRORBUFFER, error, "error buffer");
        set_option(h, CURLOPT_NOSIGNAL, 1L, "no signals");
        set_option(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()),
                   "connect time-out");
        set_option(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.request.count()),
                   "request time-out");
        set_option(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS),
                   "HTTP version");
        set_option(h, CURLOPT_FOLLOWLOCATION, 0L, "redirects");
        set_option(h, CURLOPT_PROTOCOLS_STR, "http,https", "protocols");
        // The path goes out as the caller built it, the same text the DPoP proof names.
        set_option(h, CURLOPT_PATH_AS_IS, 1L, "path as is");
        // Refuses at once an answer whose announced length is over the limit.
        set_option(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes),
                   "answer size limit");
        if (insecure) set_insecure_tls(h);
    }

    Answer execute(Method method, const std::string& url, const std::vector<std::string>& headers,
                   const std::string* body) {
        check_url(url);
        CURL* h = easy.get();
        // Reset keeps the live connections; a failed request leaves nothing behind.
        curl_easy_reset(h);
        apply_client_options();
        error[0] = '\0';

        for (const auto& line : headers) check_header_line(line);
        HeaderList list;
        auto add_header = [&](const std::string& line) {
            curl_slist* next = curl_slist_append(list.get(), line.c_str());
            if (next == nullptr) throw InputOutputException("Out of memory building a request");
            static_cast<void>(list.release());
            list.reset(next);
        };
        for (const auto& line : headers) add_header(line);
        add_header("Expect:");  // the whole body goes at once, never after a 100 Continue

        set_option(h, CURLOPT_URL, url.c_str(), "URL");
        set_option(h, CURLOPT_HTTPHEADER, list.get(), "headers");
        if (method == Method::post) {
            set_option(h, CURLOPT_POST, 1L, "method");
            set_option(h, CURLOPT_POSTFIELDS, body->data(), "body");
            set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()),
                       "body length");
        } else {
            set_option(h, CURLOPT_CUSTOMREQUEST, "DELETE", "method");
        }
        AnswerSink sink;
        sink.handle = h;
        std::string& raw = sink.body;
        set_option(h, CURLOPT_WRITEFUNCTION, &collect_body, "body sink");
        set_option(h, CURLOPT_WRITEDATA, static_cast<void*>(&sink), "body sink");
        set_option(h, CURLOPT_HEADERFUNCTION, &count_header_line, "header counter");
        set_option(h, CURLOPT_HEADERDATA, static_cast<void*>(&sink), "header counter");

        CURLcode rc = curl_easy_perform(h);
        // Nothing may point at this call's buffers once it returns.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
        if (rc != CURLE_OK) {
            crypto::wipe(raw);
            const HeaderBound bound = passed_curl_header_bound(h, rc, sink);
            if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED || bound != HeaderBound::none) {
                answer_too_large(bound);
            }
            // The kind of failure leads; curl's account of this attempt is its cause.
            const std::string kind = curl_easy_strerror(rc);
            if (error[0] == '\0' || kind == error) throw InputOutputException(kind);
            try {
                throw InputOutputException(error);
            } catch (...) {
                std::throw_with_nested(InputOutputException(kind));
            }
        }
        long status = 0;
        const char* content_type = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) != CURLE_OK) {
            crypto::wipe(raw);
            throw InputOutputException("Failed to read the answer's status");
        }
        Answer answer;
        answer.status = static_cast<int>(status);
        answer.body = decode_body(raw, content_type);
        crypto::wipe(raw);
        return answer;
    }

    nlohmann::json post_json_request(const std::string& url, std::string_view accessToken,
                                     std::string_view dpopProof,
                                     const nlohmann::ordered_json& members,
                                     std::string_view operation) {
        std::string body = compact_json(members);
        std::vector<std::string> headers{header("Content-Type", kJsonType),
                                         header("Authorization", accessToken, "DPoP "),
                                         header("DPoP", dpopProof)};
        return execute_json_request(url, headers, body, operation);
    }

    nlohmann::json execute_json_request(const std::string& url, std::vector<std::string>& headers,
                                        std::string& body, std::string_view operation) {
        WipeOnExit wipe{headers, &body};
        Answer answer = execute(Method::post, url, headers, &body);
        if (answer.status >= 400) {
            throw CorvaneApiException(answer.status, operation, answer.body);
        }
        return parse_answer(answer.body);
    }
};

CorvaneHttpClient::CorvaneHttpClient(std::string_view baseUrl, bool insecure, HttpTimeouts timeouts)
    : baseUrl_(baseUrl), impl_(std::make_unique<Impl>()) {
    if (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
    ensure_curl_initialised();
    impl_->easy.reset(curl_easy_init());
    if (!impl_->easy) throw IllegalStateException("Failed to create an HTTP client handle");
    impl_->insecure = insecure;
    impl_->timeouts = timeouts;
    impl_->apply_client_options();
}

CorvaneHttpClient::~CorvaneHttpClient() = default;
CorvaneHttpClient::CorvaneHttpClient(CorvaneHttpClient&&) noexcept = default;
CorvaneHttpClient& CorvaneHttpClient::operator=(CorvaneHttpClient&&) noexcept = default;

const std::string& CorvaneHttpClient::baseUrl() const noexcept { return baseUrl_; }

std::string CorvaneHttpClient::tokenEndpointUrl() const { return join(baseUrl_, kTokenPath); }
std::string CorvaneHttpClient::signEndpointUrl() const { return join(baseUrl_, kSignPath); }
std::string CorvaneHttpClient::signResumeEndpointUrl() const {
    return join(baseUrl_, kSignResumePath);
}
std::string CorvaneHttpClient::signCancelEndpointUrl() const {
    return join(baseUrl_, kSignCancelPath);
}

std::string CorvaneHttpClient::revokeDeviceUrl(std::string_view deviceId) const {
    // Encoding cannot make these name a device: they are the collection and dot-segments.
    if (deviceId.empty() || deviceId == "." || deviceId == "..") {
        throw InvalidArgumentException("Invalid device identifier: \"" + std::string(deviceId) +
                                       "\"");
    }
    return join(join(baseUrl_, kDevicesPath), encode_path_segment(deviceId));
}

nlohmann::json CorvaneHttpClient::deviceAuthorize(std::string_view clientId,
                                                  std::string_view scope) {
    std::string body = formEncode({{"client_id", clientId}, {"scope", scope}});
    std::vector<std::string> headers{header("Content-Type", kFormType)};
    return impl_->execute_json_request(join(baseUrl_, kDeviceAuthorizationPath), headers, body,
                                       "device_authorization");
}

nlohmann::json CorvaneHttpClient::pollToken(std::string_view clientId, std::string_view deviceCode,
                                            std::string_view dpopProof) {
    std::string body = formEncode(
        {{"client_id", clientId}, {"device_code", deviceCode}, {"grant_type", kDeviceCodeGrant}});
    std::vector<std::string> headers{header("Content-Type", kFormType), header("DPoP", dpopProof)};
    // The device flow's refusals ("authorization_pending" and the like) come as error statuses
    // with a document: every answer is handed back parsed.
    WipeOnExit wipe{headers, &body};
    Answer answer = impl_->execute(Impl::Method::post, tokenEndpointUrl(), headers, &body);
    return parse_answer(answer.body);
}

nlohmann::json CorvaneHttpClient::refreshToken(std::string_view refreshToken,
                                               std::string_view dpopProof) {
    std::string body =
        formEncode({{"refresh_token", refreshToken}, {"grant_type", "refresh_token"}});
    std::vector<std::string> headers{header("Content-Type", kFormType), header("DPoP", dpopProof)};
    return impl_->execute_json_request(tokenEndpointUrl(), headers, body, "refresh_token");
}

nlohmann::json CorvaneHttpClient::sign(std::string_view accessToken, std::string_view dpopProof,
                                       std::string_view publicKey, std::string_view principal,
                                       std::string_view serverFingerprint,
                                       const std::optional<std::string>& timezone,
                                       std::string_view certificateType) {
    nlohmann::ordered_json members = nlohmann::ordered_json::object();
    members["public_key"] = publicKey;
    members["principal"] = principal;
    members["server_fingerprint"] = serverFingerprint;
    if (timezone && !text::is_blank(*timezone)) members["timezone"] = *timezone;
    members["certificate_type"] = certificateType;
    return impl_->post_json_request(signEndpointUrl(), accessToken, dpopProof, members, "sign");
}

nlohmann::json CorvaneHttpClient::signResume(std::string_view accessToken,
                                             std::string_view dpopProof,
                                             std::string_view transactionId) {
    nlohmann::ordered_json members = {{"transaction_id", transactionId}};
    return impl_->post_json_request(signResumeEndpointUrl(), accessToken, dpopProof, members,
                                    "sign-resume");
}

nlohmann::json CorvaneHttpClient::signCancel(std::string_view accessToken,
                                             std::string_view dpopProof,
                                             std::string_view transactionId) {
    nlohmann::ordered_json members = {{"transaction_id", transactionId}};
    return impl_->post_json_request(signCancelEndpointUrl(), accessToken, dpopProof, members,
                                    "sign-cancel");
}

int CorvaneHttpClient::revokeDevice(std::string_view deviceId, std::string_view accessToken,
                                    std::string_view dpopProof) {
    std::vector<std::string> headers{header("Authorization", accessToken, "DPoP "),
                                     header("DPoP", dpopProof)};
    WipeOnExit wipe{headers};
    Answer answer = impl_->execute(Impl::Method::del, revokeDeviceUrl(deviceId), headers, nullptr);
    return answer.status;
}

}  // namespace corvane::lib

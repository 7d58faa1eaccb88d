/*
 * Enrols the device with one server through a printed dialogue, and defines the command line for
 * it. The registration start supplies the link and lifetime shown to the user, and its device code
 * then goes into the poll. call() saves no credentials itself: the client is given the store, and
 * the closing lines read back from that store what the enrolment left there.
 */
#include "cli/init_command.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>

#include "cli/command_options.hpp"
#include "cli/diagnostics.hpp"
#include "cli/filesystem_device_store.hpp"
#include "lib/corvane_client.hpp"
#include "lib/device_credentials.hpp"
#include "lib/server_url_normalizer.hpp"
#include "lib/waiting.hpp"
#include "util/console.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace corvane::cli {

namespace {

// The parentheses matter: with braces, 42 would be taken as a character and the string would be
// two characters long.
const std::string kBanner(42, '=');

// The dialogue: whole lines, each flushed at once so the user sees the link before polling.
// The link, the user code and the result message are the server's, so they go out escaped; a
// line that follows an empty one comes from afterBreak.
class DialogueWriter {
  public:
    explicit DialogueWriter(std::FILE* stream) : stream_(stream) {}
    void line(std::string_view text) { platform::write_line(stream_, text); }
    void afterBreak(std::string_view text) {
        line("");
        line(text);
    }

  private:
    // Borrowed, never closed here.
    std::FILE* stream_;
};

// A link that already carries the code is used unchanged. Otherwise the code is appended, so a
// link ending in "/device" with code AB12 ends in "/device?user_code=AB12".
std::string verificationLink(const lib::RegistrationStart& start) {
    if (start.verificationUri().find("user_code=") != std::string::npos)
        return start.verificationUri();
    return start.verificationUri() + "?user_code=" + start.userCode();
}

}  // namespace

// Returns 0 once authorised or when noWait ends the command early, and 1 for every other
// registration result. Exceptions from the store or the client are not caught here.
int InitCommand::call() {
    const auto log = diagnosticLogger("InitCommand");
    log->debug("ENTER init: serverUrl={} setAsDefault={} ignoreSslTrust={}", serverUrl,
               setAsDefault, ignoreSslTrust);
    // All dialogue goes through this one writer, so outputToStderr keeps stdout free for the
    // command that triggered the enrolment.
    DialogueWriter out(outputToStderr ? stderr : stdout);

    // From here on only the normalised form is used, so the store, the client and the messages all
    // name the same server.
    const std::string url = lib::ServerUrlNormalizer::normalize(serverUrl);
    auto store = FilesystemDeviceStore::defaultStore();
    lib::CorvaneClient client(store, url, ignoreSslTrust);
    // A keystore the store secret does not open stops the enrolment here, before the dialogue
    // says that the server is being contacted.
    store.initServer(url);

    out.line("Contacting " + url + " to start device authorization...");
    log->debug("Step 1: starting device authorization");
    const lib::RegistrationStart start = client.startRegistration(clientId, scope);

    out.line("");
    out.line(kBanner);
    out.line("  Visit: " + verificationLink(start));
    out.line(kBanner);
    out.line("");
    // A lifetime below zero is over: shown as 0.
    out.line("Waiting for authorization (expires in " +
             std::to_string(std::max<std::int64_t>(start.expiresIn(), 0)) + "s) ...");

    // Leaves before pollRegistration, the only call that takes the device code, so the code is
    // dropped with start and setAsDefault is not passed on.
    if (noWait) {
        out.line(
            "Authorization started. Re-run 'corvane init' without --no-wait after approving, "
            "or run another command to trigger re-auth.");
        return 0;
    }

    // Seconds to poll. An explicit limit replaces the server's lifetime even when it is longer,
    // and is raised to at least 1, so 0 or -5 becomes 1. Without a limit the lifetime counts,
    // raised to at least 5: a lifetime of 3 is shown as 3s but polled for 5.
    std::int32_t wait = 0;
    if (maxWaitSeconds) {
        wait = std::max(1, *maxWaitSeconds);
        out.line("Polling for up to " + std::to_string(wait) + " seconds...");
    } else {
        // A lifetime beyond the 32-bit range waits as long as that range allows.
        wait = static_cast<std::int32_t>(std::clamp<std::int64_t>(
            start.expiresIn(), 5, std::numeric_limits<std::int32_t>::max()));
    }

    log->debug("Step 2: polling registration");
    const lib::RegistrationResult result =
        client.pollRegistration(clientId, start.deviceCode(), start.verificationUri(),
                                start.userCode(), pollIntervalSeconds, wait, setAsDefault);

    // Only AUTHORIZED may go on to the lines below. There is no default branch, so a new state
    // needs its own case here, or it would be reported as a success.
    switch (result.state()) {
        case lib::RegistrationState::ACCESS_DENIED:
            out.afterBreak("Authorization was denied.");
            return 1;
        case lib::RegistrationState::EXPIRED_TOKEN:
            out.afterBreak("Authorization code expired. Run 'corvane init' again.");
            return 1;
        // Neither state has a fixed text, so the user sees the message carried by the result.
        case lib::RegistrationState::AUTHORIZATION_PENDING:
        case lib::RegistrationState::ERROR:
            out.afterBreak(result.message());
            return 1;
        case lib::RegistrationState::AUTHORIZED:
            break;
    }

    log->debug("Device authorized for server: {}", url);
    out.afterBreak("Authorized!");
    // An absent flag counts as not the default. The flag can be set although the user did not ask
    // for it, hence the two wordings.
    if (result.isDefault().value_or(false)) {
        out.line((setAsDefault ? "Default server set to: " : "Default server auto-configured: ") +
                 url);
    }
    // Stays 0 when the result names no expiry time.
    std::int64_t secondsLeft = 0;
    if (result.accessTokenExpiresAt()) {
        // Saturating, so an extreme expiry time from the server cannot overflow the subtraction.
        // An expiry already past gives a negative difference, which the next line turns into 0.
        secondsLeft = saturating::subtract(*result.accessTokenExpiresAt(),
                                           lib::SystemClock::instance().nowSeconds());
        if (secondsLeft < 1) secondsLeft = 0;
    }
    // Read back from the store rather than taken from the result, so the refresh token line
    // appears only if such a token can really be loaded.
    const std::optional<lib::DeviceCredentials> creds = store.loadCredentials(url);
    out.line("Credentials saved for " + url);
    // Whole hours, rounded down: 7199 seconds print as 1 and 3599 as 0.
    out.line("Access token valid for " + std::to_string(secondsLeft / 3600) + " hours.");
    if (creds && creds->refreshToken())
        out.line("Refresh token saved (automatic renewal enabled).");
    log->debug("EXIT init: success");
    return 0;
}

CLI::App& setup_init(CLI::App& parent, InitCommand& command) {
    auto& app = *parent.add_subcommand(
        "init", "Authenticate this device with an Corvane server (OAuth2 device flow + DPoP)");
    options::positional(
        app, "serverUrl", command.serverUrl,
        "Corvane server (https://host[:port] or host[:port], e.g. corvane.example.com)");
    options::flag(app, "--default", command.setAsDefault,
                  "Set this server as the default for all commands");
    options::text(app, "--client-id", "clientId", command.clientId, "OAuth client ID");
    options::hidden(options::text(app, "--scope", "scope", command.scope, "OAuth scope"));
    options::integer(app, "--poll-interval", "pollIntervalSeconds", command.pollIntervalSeconds,
                     "Polling interval in seconds");
    // The field is an optional so that call() can tell a missing option from any number, 0
    // included.
    options::integer(app, "--max-wait", "maxWaitSeconds", command.maxWaitSeconds,
                     "Maximum time to wait for approval in seconds (default: server expires_in)");
    options::flag(app, "--no-wait", command.noWait,
                  "Start device authorization and return immediately without polling");
    // Handed to the client's constructor, so it is settled before the registration starts.
    options::flag(app, "-I,--ignore-ssl-trust", command.ignoreSslTrust,
                  "Disable TLS certificate validation (for self-signed certs in dev/test only)");
    return app;
}

}  // namespace corvane::cli

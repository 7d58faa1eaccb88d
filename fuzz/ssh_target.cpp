// SshHostKeyResolver::parseTarget on any text: an InvalidArgumentException or a target with a
// user, a host and a port in 1..65535 that the store can key and that reads back the same.
#include <string>

#include "cli/filesystem_device_store.hpp"
#include "cli/ssh_host_key_resolver.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"

// Parses the input as a target, checks each part by itself, then asks the store for a key and
// parses the target again from its parts. Text refused by the first parse ends the run early,
// while a refusal at a later step is a fault.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::fuzz;
    using corvane::InvalidArgumentException;
    using corvane::cli::FilesystemDeviceStore;
    using corvane::cli::SshHostKeyResolver;
    namespace text = corvane::text;

    const std::string_view input = asText(data, size);
    std::optional<SshHostKeyResolver::ParsedTarget> target;
    if (!survives<InvalidArgumentException>(
            [&] { target = SshHostKeyResolver::parseTarget(input); })) {
        return 0;
    }
    // The target is set here, because survives() returns true only when the assignment has
    // completed.
    check(target->port() >= 1 && target->port() <= 65535, "port outside 1..65535");
    check(!target->principal().empty() && text::trim(target->principal()) == target->principal(),
          "user empty or untrimmed");
    check(!target->hostname().empty() && text::trim(target->hostname()) == target->hostname(),
          "host empty or untrimmed");
    // The text written out below puts one @ between user and host, so another one in either part
    // would make the split ambiguous.
    check(target->principal().find('@') == std::string::npos &&
              target->hostname().find('@') == std::string::npos,
          "an @ left in user or host");

    std::string key;
    mustSucceed([&] { key = FilesystemDeviceStore::targetKey(target->hostname(), target->port()); },
                "the store refuses a parsed target");
    // For port 22 the key has to end in ":22", so the same host on two ports gets two different
    // keys.
    check(key.ends_with(":" + std::to_string(target->port())), "store key without the port");

    // The port is written out even if it is a common one: alice, h and 22 become "alice@h:22".
    const std::string written =
        target->principal() + "@" + target->hostname() + ":" + std::to_string(target->port());
    std::optional<SshHostKeyResolver::ParsedTarget> again;
    mustSucceed([&] { again = SshHostKeyResolver::parseTarget(written); },
                "a parsed target written out is refused: " + written);
    check(*again == *target, "a parsed target written out reads differently: " + written);
    return 0;
}

// Every save of ~/.corvane interrupted in turn, for a first `init`, a token refresh and an
// automatic re-enrolment. The built `corvane` runs with the fault library preloaded
// (tests/support/fault_shim): it is killed before or after each change it makes under the
// folder, or that change fails as on a full or failing disk and the program goes on. Afterwards
// every file of the store is whole, and the store works against the scripted server and a real
// sshd with the enrolment it had or with the new one: never with neither.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/certificate_target_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/aes_gcm.hpp"
#include "util/base64.hpp"
#include "util/openssl.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs wait on the server's polls most of the time, so more of them than cores is fine.
constexpr unsigned kWorkers = 8;
constexpr const char* kStoreSecret = "plumtree-plumtree";

struct StoreEvent {
    long number = 0;
    std::string kind;
    std::string path;  // relative to the home, e.g. ".corvane/defaults.json"
};

// The lines the fault library logged about the store folder `base`.
std::vector<StoreEvent> readEvents(const fs::path& log, const fs::path& base) {
    std::vector<StoreEvent> events;
    if (!fs::exists(log)) return events;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        StoreEvent e;
        fields >> e.number >> e.kind >> e.path;
        e.path = fs::path(e.path).lexically_relative(base.parent_path()).string();
        events.push_back(e);
    }
    return events;
}

std::string describe(const StoreEvent& e) { return e.kind + " " + e.path; }

std::string firstLines(const std::string& text, std::size_t count = 3) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; count > 0 && std::getline(in, line); --count) {
        out += (out.empty() ? "" : " | ") + line;
    }
    return out;
}

// A temporary file of a save: never a store file itself, and allowed to stay behind a kill.
bool isTemporary(const fs::path& file) {
    const std::string name = file.filename().string();
    return name.starts_with(".") || name.find(".tmp-") != std::string::npos;
}

// A temporary file's name with its random part as "*".
std::string namePattern(const std::string& file) {
    const auto tmp = file.find(".tmp-");
    if (tmp != std::string::npos) return file.substr(0, tmp + 5) + "*";
    const auto dot = file.rfind('.');
    return dot == std::string::npos || dot == 0 ? file : file.substr(0, dot + 1) + "*";
}

// ---- independent reading of the encrypted files ------------------------------------------

// The keystore's RSA key; null when the file is not a whole keystore under the store secret.
ossl::PKey keystoreKey(const fs::path& file) {
    const std::string der = read_file(file);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ossl::Pkcs12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    if (!p12 || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        return nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    const bool parsed = PKCS12_parse(p12.get(), kStoreSecret, &key, &cert, nullptr) == 1;
    X509_free(cert);
    ossl::PKey owned(key);
    return parsed ? std::move(owned) : nullptr;
}

// The text sealed in an envelope (wrapped key length, IV length, wrapped key, IV, AES-GCM
// ciphertext and tag, in Base64); nullopt when it does not open with the key.
std::optional<std::string> openEnvelope(EVP_PKEY* key, const std::string& text) {
    try {
        const crypto::Bytes bytes = base64::decode(text);
        if (bytes.size() < 3) return std::nullopt;
        const std::size_t wrappedLength = std::size_t{bytes[0]} << 8 | bytes[1];
        const std::size_t ivLength = bytes[2];
        if (bytes.size() < 3 + wrappedLength + ivLength + crypto::kGcmTagLength)
            return std::nullopt;
        const auto wrapped = bytes.data() + 3;
        ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        std::size_t length = 0;
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1 ||
            EVP_PKEY_decrypt(ctx.get(), nullptr, &length, wrapped, wrappedLength) != 1) {
            return std::nullopt;
        }
        crypto::Bytes dataKey(length);
        if (EVP_PKEY_decrypt(ctx.get(), dataKey.data(), &length, wrapped, wrappedLength) != 1) {
            return std::nullopt;
        }
        dataKey.resize(length);
        const auto iv = bytes.begin() + static_cast<std::ptrdiff_t>(3 + wrappedLength);
        const auto sealed = iv + static_cast<std::ptrdiff_t>(ivLength);
        const crypto::Bytes plain = crypto::aes_gcm_decrypt(dataKey, crypto::Bytes(iv, sealed),
                                                            crypto::Bytes(sealed, bytes.end()));
        return std::string(plain.begin(), plain.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What a run left in the store: the reasons it is not sound, and the temporaries left behind.
struct StoreState {
    std::vector<std::string> damage;
    std::vector<std::string> leftovers;
};

// Every store file must be whole: JSON files parse to an object, the keystore opens under the
// store secret, and every encrypted value (the DPoP key, the tokens) opens with its folder's
// keystore.
StoreState inspectStore(const fs::path& base) {
    StoreState state;
    if (!fs::exists(base)) return state;
    auto damaged = [&](const fs::path& file, const std::string& why) {
        state.damage.push_back(file.lexically_relative(base).string() + " " + why);
    };
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        const fs::path& file = entry.path();
        if (!entry.is_regular_file() || file.filename() == "errors.log") continue;
        if (isTemporary(file)) {
            state.leftovers.push_back(file.lexically_relative(base).string());
            continue;
        }
        const std::string content = read_file(file);
        const fs::path keystore = file.parent_path() / "corvane-hsm.p12";
        if (file.extension() == ".json") {
            const json doc = json::parse(content, nullptr, false);
            if (!doc.is_object()) {
                damaged(file, "is not a whole JSON object");
                continue;
            }
            for (const char* token : {"accessToken", "refreshToken"}) {
                if (!doc.contains(token) || !doc[token].is_string()) continue;
                const std::string value = doc[token].get<std::string>();
                if (!value.starts_with("enc::")) continue;
                const ossl::PKey key = fs::exists(keystore) ? keystoreKey(keystore) : nullptr;
                if (!key || !openEnvelope(key.get(), value.substr(5))) {
                    damaged(file, std::string("holds an ") + token + " its keystore cannot open");
                }
            }
        } else if (file.extension() == ".p12") {
            if (!keystoreKey(file)) damaged(file, "is not a whole keystore");
        } else if (file.extension() == ".enc" || file.stem().extension() == ".enc") {
            // "x.enc" and a staged "x.enc.<stage>" alike.
            const ossl::PKey key = fs::exists(keystore) ? keystoreKey(keystore) : nullptr;
            const auto jwk = key ? openEnvelope(key.get(), content) : std::nullopt;
            if (!jwk || !json::parse(*jwk, nullptr, false).is_object()) {
                damaged(file, "does not open with its keystore");
            }
        }
    }
    return state;
}

// The commands whose saves are interrupted.
enum class Command {
    FirstInit,    // `init` into an empty home
    Refresh,      // `devices revoke` refreshing a due access token
    Reenrolment,  // `sign` enrolling again on its own after its refresh token is rejected
};

// One table row: a command, and what happens at each of its store events in turn: the process
// is killed before or after the call ("kill-before", "kill-after"), or the call fails ("fail").
struct Case {
    Command command;
    std::string action;
};

std::string caseName(const Case& c) {
    const char* command = c.command == Command::FirstInit ? "FirstInit"
                          : c.command == Command::Refresh ? "Refresh"
                                                          : "Reenrolment";
    std::string action;
    bool upper = true;
    for (char ch : c.action) {
        if (ch == '-') {
            upper = true;
            continue;
        }
        action += upper ? static_cast<char>(ch - 'a' + 'A') : ch;
        upper = false;
    }
    return std::string(command) + action;
}

void PrintTo(const Case& c, std::ostream* out) { *out << caseName(c); }
std::string testName(const ::testing::TestParamInfo<Case>& info) { return caseName(info.param); }

class StoreFaults : public CertificateTargetTest, public ::testing::WithParamInterface<Case> {
  protected:
    // How a scenario's command is interrupted in one run.
    struct Fault {
        std::string action;
        long at = 0;
    };

    struct Scenario {
        std::string name;
        std::vector<std::string> command;
        // The home whose store every run starts from; empty: an empty home.
        fs::path start;
    };

    struct Run {
        Fault fault;
        std::vector<std::string> problems;
        std::vector<std::string> leftovers;
    };

    void SetUp() override {
        CertificateTargetTest::SetUp();
        const fs::path key = home / "id_ed25519";
        const ProcessResult r =
            run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        userKey = key.string() + ".pub";
    }

    ProcessOptions optionsIn(const fs::path& runHome) const {
        ProcessOptions o = options();
        o.env["HOME"] = runHome.string();
        o.env["TMPDIR"] = (runHome / "tmp").string();
        o.cwd = runHome;
        return o;
    }

    ProcessOptions faultedIn(const fs::path& runHome, const std::optional<Fault>& fault) const {
        ProcessOptions o = optionsIn(runHome);
        preload(o, CORVANE_STORE_FAULT_SHIM);
        o.env["CORVANE_FAULT_DIR"] = (runHome / ".corvane").string();
        o.env["CORVANE_FAULT_LOG"] = (runHome / "store-events.log").string();
        if (fault) {
            o.env["CORVANE_FAULT_ACTION"] = fault->action;
            o.env["CORVANE_FAULT_AT"] = std::to_string(fault->at);
        }
        return o;
    }

    // A fresh home for one run, holding a copy of the scenario's starting store.
    static fs::path prepareHome(const fs::path& runHome, const Scenario& scenario) {
        fs::create_directories(runHome / "tmp");
        if (!scenario.start.empty()) {
            fs::copy(scenario.start / ".corvane", runHome / ".corvane",
                     fs::copy_options::recursive);
        }
        return runHome;
    }

    // A home enrolled by `init` with the current script.
    fs::path enrolledHome(const std::string& name) const {
        const fs::path start = home / name;
        fs::create_directories(start / "tmp");
        const ProcessResult r =
            run_corvane({"init", url(), "--poll-interval", "1"}, optionsIn(start));
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return start;
    }

    fs::path credentialsIn(const fs::path& runHome) const {
        std::string key = url().substr(std::string("http://").size());
        for (char& ch : key) {
            if (ch == ':' || ch == '/') ch = '_';
        }
        return runHome / ".corvane" / key / "config.json";
    }

    // Problems with the store after a run: damaged files, or no working enrolment. A store
    // without credentials counts as never enrolled, which a fresh `init` must then fix.
    std::vector<std::string> checkStore(const fs::path& runHome, StoreState& state) const {
        state = inspectStore(runHome / ".corvane");
        std::vector<std::string> problems = state.damage;
        if (!problems.empty()) return problems;
        if (!fs::exists(credentialsIn(runHome))) {
            const ProcessResult init =
                run_corvane({"init", url(), "--poll-interval", "1"}, optionsIn(runHome));
            if (init.exit_code != 0) {
                return {"no credentials, and init then fails: " + firstLines(init.out + init.err)};
            }
        }
        const ProcessResult sign = run_corvane(
            {"sign", target(), "-k", userKey.string(), "--server", url()}, optionsIn(runHome));
        if (sign.exit_code != 0 || !sign.out.starts_with("ssh-ed25519-cert-v01@openssh.com ")) {
            problems.push_back("sign fails (exit " + std::to_string(sign.exit_code) +
                               "): " + firstLines(sign.err));
        }
        return problems;
    }

    // The scenario once with every store event counted; the events in order.
    std::vector<StoreEvent> countEvents(const Scenario& scenario) const {
        const fs::path runHome = prepareHome(home / "count", scenario);
        const ProcessResult r = run_corvane(scenario.command, faultedIn(runHome, std::nullopt));
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        StoreState state;
        EXPECT_EQ(checkStore(runHome, state), std::vector<std::string>{});
        return readEvents(runHome / "store-events.log", runHome / ".corvane");
    }

    Run faultedRun(const Scenario& scenario, const Fault& fault) const {
        const fs::path runHome =
            prepareHome(home / (fault.action + "-" + std::to_string(fault.at)), scenario);
        const ProcessResult r = run_corvane(scenario.command, faultedIn(runHome, fault));
        Run result{fault, {}, {}};
        if (fault.action == "fail") {
            // A failed save may end the command, but as an error report, not a crash.
            if (r.exit_code != 0 && r.exit_code != 1) {
                result.problems.push_back("exit " + std::to_string(r.exit_code) + ": " +
                                          firstLines(r.err));
            }
        } else if (r.exit_code != 128 + SIGKILL) {
            result.problems.push_back("not killed at the event (exit " +
                                      std::to_string(r.exit_code) + ")");
        }
        StoreState state;
        for (auto& p : checkStore(runHome, state)) result.problems.push_back(std::move(p));
        result.leftovers = state.leftovers;
        return result;
    }

    // Counts the scenario's store events, then runs it once per event with that fault at it,
    // and checks the store each time.
    void interruptEverySave(const Scenario& scenario, const std::string& action) {
        const std::vector<StoreEvent> events = countEvents(scenario);
        ASSERT_FALSE(events.empty()) << "no store event counted";
        std::string listing;
        for (const auto& e : events)
            listing += "\n  " + std::to_string(e.number) + " " + describe(e);
        std::printf("%s: %zu store events%s\n", scenario.name.c_str(), events.size(),
                    listing.c_str());

        std::vector<Fault> faults;
        for (const auto& e : events) faults.push_back({action, e.number});
        std::vector<Run> runs(faults.size());
        std::atomic<std::size_t> next{0};
        std::atomic<unsigned> finished{0};
        std::vector<std::thread> workers;
        for (unsigned w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&] {
                for (std::size_t i; (i = next++) < faults.size();) {
                    try {
                        runs[i] = faultedRun(scenario, faults[i]);
                    } catch (const std::exception& e) {
                        runs[i] = {faults[i], {std::string("test failure: ") + e.what()}, {}};
                    }
                }
                ++finished;
            });
        }
        // sshd logs every connection to a pipe; unread, it fills and sshd stops answering.
        while (finished < kWorkers)
            sshd_->wait_for_log("\n-never-\n", std::chrono::milliseconds(200));
        for (auto& w : workers) w.join();

        std::size_t withLeftovers = 0;
        std::set<std::string> leftoverKinds;
        for (const Run& run : runs) {
            const StoreEvent& at = events.at(static_cast<std::size_t>(run.fault.at - 1));
            if (!run.problems.empty()) {
                std::string problems;
                for (const auto& p : run.problems) problems += "\n    " + p;
                ADD_FAILURE() << scenario.name << ": " << run.fault.action << " at event "
                              << run.fault.at << " (" << describe(at) << ")" << problems;
            }
            withLeftovers += run.leftovers.empty() ? 0u : 1u;
            for (const auto& file : run.leftovers)
                leftoverKinds.insert(namePattern(fs::path(file).filename()));
        }
        std::string kinds;
        for (const auto& k : leftoverKinds) kinds += (kinds.empty() ? " (" : ", ") + k;
        std::printf("%s, %s: %zu runs, %zu left a temporary file behind%s\n", scenario.name.c_str(),
                    action.c_str(), runs.size(), withLeftovers,
                    kinds.empty() ? "" : (kinds + ")").c_str());
    }

    fs::path userKey;
};

// The access token is due at once (its lifetime is inside the refresh margin).
const json kShortLivedApproval = {{"polls", {{{"approve", {{"expires_in", 30}}}}}}};
const json kRejectedRefresh = json::array(
    {{{"status", 400}, {"body", {{"error", "invalid_grant"}, {"error_description", "expired"}}}}});

TEST_P(StoreFaults, EverySaveInterrupted) {
    switch (GetParam().command) {
        case Command::FirstInit:
            // Before it: no enrolment at all, so after it no credentials (and a fresh `init`
            // works) or a whole enrolment.
            interruptEverySave({"init", {"init", url(), "--poll-interval", "1"}, {}},
                               GetParam().action);
            break;
        case Command::Refresh: {
            script(kShortLivedApproval, json::object());
            const fs::path start = enrolledHome("enrolled");
            script({{"polls", {"approve"}}, {"refreshes", {{{"grant", {{"expires_in", 7200}}}}}}},
                   json::object());
            interruptEverySave({"refresh", {"devices", "revoke", "device-1"}, start},
                               GetParam().action);
            break;
        }
        case Command::Reenrolment: {
            // A new device key and new tokens replace the old ones.
            script(kShortLivedApproval, json::object());
            const fs::path start = enrolledHome("enrolled");
            script({{"polls", {{{"approve", {{"expires_in", 7199}}}}}},
                    {"refreshes", kRejectedRefresh}},
                   json::object());
            interruptEverySave({"re-enrolment", {"sign", target(), "-k", userKey.string()}, start},
                               GetParam().action);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, StoreFaults,
                         ::testing::ValuesIn(std::vector<Case>{
                             {Command::FirstInit, "kill-before"},
                             {Command::FirstInit, "kill-after"},
                             {Command::FirstInit, "fail"},
                             {Command::Refresh, "kill-before"},
                             {Command::Refresh, "kill-after"},
                             {Command::Refresh, "fail"},
                             {Command::Reenrolment, "kill-before"},
                             {Command::Reenrolment, "kill-after"},
                             {Command::Reenrolment, "fail"},
                         }),
                         testName);

}  // namespace
}  // namespace corvane::testing

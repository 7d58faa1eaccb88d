// The command line fills the command fields as declared, with the declared defaults.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "cli/agent_command.hpp"
#include "cli/command_options.hpp"
#include "cli/devices_command.hpp"
#include "cli/help_command.hpp"
#include "cli/init_command.hpp"
#include "cli/issue_command.hpp"
#include "cli/sign_command.hpp"

namespace corvane::cli {
namespace {

// CLI11 takes argv[0] as the program name and skips it, so a name is put in front of the
// arguments. A parse error leaves as an exception and fails the calling test.
void parse(CLI::App& app, std::vector<const char*> args) {
    args.insert(args.begin(), "corvane");
    app.parse(static_cast<int>(args.size()), args.data());
}

TEST(CommandTree, InitDefaults) {
    CLI::App app;
    InitCommand init;
    setup_init(app, init);
    // Only the required server is given, so every other field must show its declared default. The
    // server text is stored as typed; parsing adds no scheme.
    parse(app, {"init", "corvane.example.com"});
    EXPECT_EQ(init.serverUrl, "corvane.example.com");
    EXPECT_FALSE(init.setAsDefault);
    EXPECT_EQ(init.clientId, "corvane-cli");
    EXPECT_EQ(init.scope, "signing");
    EXPECT_EQ(init.pollIntervalSeconds, 5);
    EXPECT_EQ(init.maxWaitSeconds, std::nullopt);
    EXPECT_FALSE(init.noWait);
    EXPECT_FALSE(init.ignoreSslTrust);
    EXPECT_FALSE(init.outputToStderr);
}

TEST(CommandTree, InitEveryOption) {
    CLI::App app;
    InitCommand init;
    setup_init(app, init);
    // Mixes the forms a value can take: a separate argument, one joined with "=", and "-3", which
    // must be read as the value of --max-wait although it starts with a dash. The positional comes
    // last, after the flags, and is still found.
    parse(app, {"init", "--default", "--client-id", "other", "--scope=admin", "--poll-interval",
                "010", "--max-wait", "-3", "--no-wait", "-I", "https://h:8443"});
    EXPECT_EQ(init.serverUrl, "https://h:8443");
    EXPECT_TRUE(init.setAsDefault);
    EXPECT_EQ(init.clientId, "other");
    EXPECT_EQ(init.scope, "admin");
    EXPECT_EQ(init.pollIntervalSeconds, 10);  // decimal, not octal
    EXPECT_EQ(init.maxWaitSeconds, -3);
    EXPECT_TRUE(init.noWait);
    EXPECT_TRUE(init.ignoreSslTrust);
}

TEST(CommandTree, SignFields) {
    CLI::App app;
    SignCommand sign;
    setup_sign(app, sign);
    // The target stands between options and keeps its port suffix, since parsing does not split
    // user, host and port.
    parse(app, {"sign", "-k", "/tmp/id.pub", "alice@host:2222", "-s", "srv", "--timezone",
                "Europe/Berlin"});
    EXPECT_EQ(sign.connectionTarget, "alice@host:2222");
    EXPECT_EQ(sign.publicKeyFile, std::filesystem::path("/tmp/id.pub"));
    EXPECT_EQ(sign.outputFile, std::nullopt);
    EXPECT_EQ(sign.timezone, "Europe/Berlin");
    EXPECT_EQ(sign.certificateType, "ED25519");
    EXPECT_EQ(sign.serverMixin.server, "srv");
    EXPECT_FALSE(sign.serverMixin.ignoreSslTrust);

    // A fresh App and command, so that nothing from the first parse remains. Otherwise the check
    // below that no server was given could see the earlier "srv".
    CLI::App app2;
    SignCommand sign2;
    setup_sign(app2, sign2);
    parse(app2, {"sign", "u@h", "--public-key=k.pub", "-o", "out/cert", "--type", "RSA",
                 "--ignore-ssl-trust"});
    EXPECT_EQ(sign2.outputFile, std::filesystem::path("out/cert"));
    EXPECT_EQ(sign2.certificateType, "RSA");
    EXPECT_EQ(sign2.serverMixin.server, std::nullopt);
    EXPECT_TRUE(sign2.serverMixin.ignoreSslTrust);
}

TEST(CommandTree, IssueAndAgentShareTheirKeyOptions) {
    CLI::App app;
    IssueCommand issue;
    AgentCommand agent;
    // Both commands hang on one App here, which shows that the options they share can be declared
    // twice without a clash between the sub-commands.
    setup_issue(app, issue);
    setup_agent(app, agent);
    parse(app, {"issue", "u@h"});
    EXPECT_EQ(issue.connectionTarget, "u@h");
    // Key type, bit count and time zone stay nullopt when not given, so later code can tell "not
    // asked for" from a chosen value.
    EXPECT_EQ(issue.keyType, std::nullopt);
    EXPECT_EQ(issue.bitCount, std::nullopt);
    EXPECT_EQ(issue.timezone, std::nullopt);
    EXPECT_FALSE(issue.puttyPpk);

    CLI::App app2;
    IssueCommand issue2;
    setup_issue(app2, issue2);
    parse(app2, {"issue", "-t", "RSA", "-b", "3072", "--putty-ppk", "u@h"});
    EXPECT_EQ(issue2.keyType, "RSA");
    EXPECT_EQ(issue2.bitCount, 3072);
    EXPECT_TRUE(issue2.puttyPpk);

    CLI::App app3;
    AgentCommand agent3;
    setup_agent(app3, agent3);
    // The bit count is taken as given beside ED25519; at this stage no rule ties the number to the
    // key type.
    parse(app3, {"agent", "u@h", "--type", "ED25519", "--bits", "256", "-s", "x", "-I"});
    EXPECT_EQ(agent3.keyType, "ED25519");
    EXPECT_EQ(agent3.bitCount, 256);
    EXPECT_EQ(agent3.serverMixin.server, "x");
    EXPECT_TRUE(agent3.serverMixin.ignoreSslTrust);
}

TEST(CommandTree, DevicesRevokeFields) {
    CLI::App app;
    DevicesCommand devices;
    DevicesCommand::ListCommand list;
    DevicesCommand::RevokeCommand revoke;
    // setup_devices returns the sub-command that list and revoke are attached to, so it has to run
    // before their setup functions.
    auto& devicesApp = setup_devices(app, devices);
    setup_devices_list(devicesApp, list);
    setup_devices_revoke(devicesApp, revoke);
    parse(app, {"devices", "revoke", "dev-42", "--server", "s"});
    EXPECT_EQ(revoke.deviceId, "dev-42");
    EXPECT_EQ(revoke.serverMixin.server, "s");
    // Each sub-command has its own server option, so the value given to revoke must not show up in
    // list.
    EXPECT_EQ(list.serverMixin.server, std::nullopt);
}

TEST(CommandTree, AFlagGivenAValueIsFoundWhereTheParserWouldMeetIt) {
    CLI::App app;
    InitCommand init;
    SignCommand sign;
    IssueCommand issue;
    DevicesCommand devices;
    DevicesCommand::ListCommand list;
    DevicesCommand::RevokeCommand revoke;
    HelpCommand help(app);
    setup_init(app, init);
    setup_sign(app, sign);
    setup_issue(app, issue);
    auto& devicesApp = setup_devices(app, devices);
    setup_devices_list(devicesApp, list);
    setup_devices_revoke(devicesApp, revoke);
    setup_help(app, help);
    // The version flag belongs to the top command. That App was built without a name and is not
    // parsed in this test, so its expected command name is the empty string.
    app.set_version_flag("-V,--version", "1");

    struct Case {
        std::vector<std::string> args;
        std::string flag;     // empty: none
        std::string command;  // whose flag
    };
    // In each case with a flag, the offending argument is the last one, which the check of
    // found->argument relies on. An empty value counts too, as in "--no-wait=". Short names need
    // care: in "-sI=1" the option -s takes the rest, "I=1", as its value, so no flag was given
    // one, while in "-Ik" the flag -I is passed over and k takes the next argument.
    const std::vector<Case> cases = {
        {{"init", "h", "--no-wait=false"}, "--no-wait", "init"},
        {{"init", "h", "--default=1"}, "--default", "init"},
        {{"init", "h", "--no-wait="}, "--no-wait", "init"},
        {{"init", "h", "-I=true"}, "-I", "init"},
        {{"sign", "u@h", "-k", "k.pub", "--ignore-ssl-trust=0"}, "--ignore-ssl-trust", "sign"},
        {{"issue", "-b", "4096", "u@h", "--putty-ppk=yes"}, "--putty-ppk", "issue"},
        {{"devices", "list", "-I=1"}, "-I", "list"},
        {{"--version=1"}, "--version", ""},
        {{"-V=1"}, "-V", ""},
        // Flags named plainly, also in a cluster of short names.
        {{"init", "h", "--no-wait", "--default", "-I"}, "", ""},
        {{"sign", "-Ik", "k.pub", "u@h"}, "", ""},
        // The value of an option, whatever it looks like.
        {{"init", "--client-id", "--no-wait=1", "h"}, "", ""},
        {{"init", "h", "--scope=--default=1"}, "", ""},
        {{"devices", "list", "-sI=1"}, "", ""},
        {{"devices", "list", "-s", "-I=1"}, "", ""},
        // Positional after "--"; an option the command does not have (the parser's to report).
        {{"issue", "u@h", "--", "--putty-ppk=1"}, "", ""},
        {{"init", "h", "--putty-ppk=1"}, "", ""},
        // A command's name in a positional place is a value: only the top command and devices
        // take a sub-command, and once a command without sub-commands is chosen it stays.
        {{"init", "sign", "--no-wait=1"}, "--no-wait", "init"},
        {{"init", "devices", "-I=1"}, "-I", "init"},
        {{"devices", "revoke", "list", "-I=1"}, "-I", "revoke"},
        {{"sign", "devices", "-k", "k.pub", "-I=1"}, "-I", "sign"},
        {{"sign", "u@h", "devices", "list", "-I=1"}, "-I", "sign"},
        {{"issue", "init", "--putty-ppk=1"}, "--putty-ppk", "issue"},
        {{"devices", "list", "init", "-I=1"}, "-I", "list"},
        // ... and so is an option's value, whatever command it names.
        {{"sign", "-s", "devices", "u@h", "-k", "init", "-I=1"}, "-I", "sign"},
        {{"sign", "--server", "init", "u@h", "-o", "list", "--ignore-ssl-trust="},
         "--ignore-ssl-trust",
         "sign"},
        {{"issue", "u@h", "--timezone", "sign", "-t", "init", "-b", "devices", "--putty-ppk=1"},
         "--putty-ppk",
         "issue"},
        {{"init", "h", "--client-id", "sign", "--scope", "issue", "--default=1"},
         "--default",
         "init"},
        // help's COMMAND is a value too: what follows it is help's, which has no such flag.
        {{"help", "init", "--no-wait=1"}, "", ""},
        {{"help", "devices", "list", "-I=1"}, "", ""},
        // Where a sub-command can stand, its name still selects it.
        {{"devices", "revoke", "d-1", "-I=1"}, "-I", "revoke"},
    };
    for (const auto& c : cases) {
        // The search gets the arguments without a program name and the App that holds the declared
        // commands. It has to walk them as the parser would, because whether a word is a command,
        // a value or a flag depends on what came before it.
        const auto found = options::findFlagGivenAValue(app, c.args);
        const std::string name = ::testing::PrintToString(c.args);
        if (c.flag.empty()) {
            EXPECT_FALSE(found) << name << ": " << (found ? found->flag : "");
            continue;
        }
        // An assertion, not an expectation, because the lines below dereference the result. A miss
        // therefore ends the whole test and the later cases are not tried.
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(found->flag, c.flag) << name;
        EXPECT_EQ(found->command->get_name(), c.command) << name;
        EXPECT_EQ(found->argument, c.args.back()) << name;
    }
}

TEST(ParseInt32, AcceptsSignedDecimalOnly) {
    // The limits of int are both accepted, and 2147483648, one past the top, gives nullopt instead
    // of wrapping. The lowest value is written as a subtraction because the literal 2147483648
    // does not fit an int. "+-1" makes sure that accepting a leading plus does not let a second
    // sign through, and the cases with a space show that nothing is trimmed.
    const std::vector<std::pair<const char*, std::optional<int>>> cases = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"0x10", std::nullopt},
        {"1.5", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(options::parseInt32(text), expected) << text;
}

}  // namespace
}  // namespace corvane::cli

// Folder layout, the JSON files and the target map of the filesystem store. Everything here
// stays clear of encryption: tokens are blank or absent, so no keystore is made.

#include "cli/filesystem_device_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cli/store_json.hpp"
#include "lib/device_credentials.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/errors.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The expected bytes come from the source tree under CORVANE_TESTS_DIR, a macro that the build has
// to define.
std::string fixture(const std::string& name) {
    return read_file(fs::path(CORVANE_TESTS_DIR) / "cli" / "fixtures" / name);
}

// The access token is empty and the refresh token absent, so there is nothing to encrypt when
// these are saved. The arguments are, in order, URL, access token, refresh token, expiry and key
// id.
lib::DeviceCredentials clearCredentials(const std::string& url) {
    return lib::DeviceCredentials(url, std::string(), std::nullopt, 1767225600, std::string("kid"));
}

// googletest builds a new fixture object for each test, so every test has its own folder and
// starts without any store files.
class StoreTest : public ::testing::Test {
  protected:
    // Only the path is made here, not the folder. Several tests depend on that, since they check
    // that a read leaves the base folder absent.
    fs::path base() const { return dir / ".corvane"; }
    // Each call gives a new object, so whatever one call of store() leaves for the next has to be
    // on disk.
    FilesystemDeviceStore store() const { return FilesystemDeviceStore(base()); }
    // Writes a file behind the store's back, making the parent folders first. Tests use it for
    // content the store would not write itself, and repeat it on one path to swap the content
    // between cases.
    void put(const fs::path& relative, const std::string& content) const {
        fs::create_directories((base() / relative).parent_path());
        write_file(base() / relative, content);
    }

    TempDir dir;
};

// ---- names --------------------------------------------------------------------------------

TEST(StoreNames, ServerKey) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://host:8443/", "host_8443"},
        {"https://host", "host"},
        {"http://10.0.0.5:8080", "10.0.0.5_8080"},
        {"https://[::1]:8443", "[__1]_8443"},
        {"HTTPS://host", "HTTPS___host"},
        {"https://host///", "host"},
        {"http://https://x", "https___x"},  // only one scheme is taken off
        {"host:22/a/b", "host_22_a_b"},
    };
    for (const auto& [url, key] : cases) {
        EXPECT_EQ(FilesystemDeviceStore::toServerKey(url), key) << url;
    }
    // The message is pinned as well as the type, hence try and catch in place of EXPECT_THROW.
    // ADD_FAILURE does not end the test, so the other blanks are still tried.
    for (const char* blank : {"", " ", "\t\n"}) {
        try {
            FilesystemDeviceStore::toServerKey(blank);
            ADD_FAILURE() << "accepted a blank URL";
        } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(e.what(), "Server URL cannot be blank");
        }
    }
}

TEST(StoreNames, TargetKey) {
    // The key is the trimmed, lowered host, a colon and the port. The port stays part of it, so
    // one host can have a different server for each port.
    EXPECT_EQ(FilesystemDeviceStore::targetKey("Build-Host ", 2222), "build-host:2222");
    EXPECT_EQ(FilesystemDeviceStore::targetKey("\tHOST\n", 22), "host:22");
    EXPECT_EQ(FilesystemDeviceStore::targetKey("h", 1), "h:1");
    EXPECT_EQ(FilesystemDeviceStore::targetKey("h", 65535), "h:65535");
    // Every letter is lowered, by the same rules whatever the process's locale.
    EXPECT_EQ(FilesystemDeviceStore::targetKey("B\u00DCCHER.example", 22),
              "b\u00FCcher.example:22");
    // U+0130 lowers to two code points, "i" and the combining dot U+0307, so a key can be longer
    // than its host name and cannot be built by replacing one character with one other.
    EXPECT_EQ(FilesystemDeviceStore::targetKey("\u0130ZM\u0130R", 22), "i\u0307zmi\u0307r:22");
    // A capital sigma at the end of a word lowers to the final form U+03C2, not to U+03C3.
    // Lowering therefore has to look at the neighbouring letters.
    EXPECT_EQ(FilesystemDeviceStore::targetKey(" \u039F\u0394\u039F\u03A3", 22),
              "\u03BF\u03B4\u03BF\u03C2:22");
    // Ill-formed bytes become U+FFFD, so the key is always text that a JSON file can hold.
    EXPECT_EQ(FilesystemDeviceStore::targetKey("B\xFF-CHER", 22), "b\uFFFD-cher:22");

    // The ports 0 and 65536 lie just outside the range whose ends, 1 and 65535, are accepted
    // above. The port is passed as an int, so negative and oversized values reach the check
    // unchanged.
    const std::vector<std::tuple<std::string, int, std::string>> failures = {
        {"", 22, "Hostname cannot be blank"},
        {" \t", 22, "Hostname cannot be blank"},
        {"\x01\x02 ", 22, "Hostname cannot be blank"},  // trimmed away, up to U+0020 only
        {"\u2003", 22, "Hostname cannot be blank"},     // not trimmed, but white space
        {"", 0, "Hostname cannot be blank"},            // the host is checked first
        {"h", 0, "Port must be between 1 and 65535"},
        {"h", 65536, "Port must be between 1 and 65535"},
        {"h", -1, "Port must be between 1 and 65535"},
    };
    for (const auto& [host, port, message] : failures) {
        try {
            FilesystemDeviceStore::targetKey(host, port);
            ADD_FAILURE() << "accepted " << host << ":" << port;
        } catch (const InvalidArgumentException& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

// ---- the file layout -----------------------------------------------------------------------

TEST_F(StoreTest, FilesAreWrittenByteForByte) {
    // initServer has to come before saveCredentials, which does not create the server's folder
    // itself.
    auto s = store();
    s.initServer("https://host:8443");
    // The key id holds a quote, a backslash, a control character, a tab, a slash and a two-byte
    // UTF-8 letter, so one fixture pins how each of them is written.
    s.saveCredentials(lib::DeviceCredentials(std::string("https://host:8443"), std::string(),
                                             std::nullopt, 1767225600,
                                             std::string("k\"\\\x01\t/\xc3\xa9")));
    s.setDefaultServer("https://host:8443");
    // The names go in against alphabetical order, so a map that sorted its keys would give a
    // different file from one that keeps the order of insertion.
    s.rememberServerForTarget("Zeta", 22, "https://b");
    s.rememberServerForTarget("alpha", 2222, "https://a:8443");

    // Whole files are compared, so indentation, the spaces around colons and the presence or
    // absence of a final newline all count.
    EXPECT_EQ(read_file(base() / "host_8443" / "config.json"), fixture("config.json"));
    EXPECT_EQ(read_file(base() / "defaults.json"), fixture("defaults.json"));
    EXPECT_EQ(read_file(base() / "target-servers.json"), fixture("target-servers.json"));
}

TEST(StoreJson, EmptyObjectAndNesting) {
    store_json::PrettyWriter w;
    w.beginObject();
    w.name("a");
    w.beginObject();
    w.endObject();
    w.name("b");
    w.value(std::int64_t{-5});
    w.endObject();
    // An empty object stays on one line with a single space inside, other members are indented by
    // two spaces per level, and no newline follows the last brace.
    EXPECT_EQ(w.take(), "{\n  \"a\" : { },\n  \"b\" : -5\n}");
    EXPECT_EQ(store_json::quote(std::string("\x1f\x7f\b\f\r\n", 6)), "\"\\u001F\x7f\\b\\f\\r\\n\"");
}

TEST_F(StoreTest, EditedFilesAreReadAndRewrittenInTheirOwnLayout) {
    // This content has its members in another order, an unknown nested member, mixed line ends and
    // no refresh token. Reading must accept all of it.
    put("host/config.json",
        "{\"serverUrl\":\"https://host\",\"extra\":{\"x\":[1,2]},\"keyId\":\"kid\",\r\n"
        "\t\"accessTokenExpiresAt\":  42 , \"accessToken\":\"  \"}");
    put("defaults.json", "  {\"defaultServer\" : \"https://host\", \"note\": true}\n\n");

    auto s = store();
    auto loaded = s.loadCredentials("https://host");
    ASSERT_TRUE(loaded.has_value());
    // The access token of two spaces is kept as it is, not trimmed or turned into an absent one,
    // while the missing refresh token becomes nullopt.
    EXPECT_EQ(*loaded, lib::DeviceCredentials(std::string("https://host"), std::string("  "),
                                              std::nullopt, 42, std::string("kid")));
    EXPECT_EQ(s.getDefaultServer(), "https://host");

    // Saving builds the files anew from the known members, so "extra" and "note" are lost and the
    // members come out in the store's fixed order.
    s.saveCredentials(*loaded);
    s.setDefaultServer("https://host");
    EXPECT_EQ(read_file(base() / "host" / "config.json"),
              "{\n  \"accessToken\" : \"  \",\n  \"accessTokenExpiresAt\" : 42,\n"
              "  \"keyId\" : \"kid\",\n  \"refreshToken\" : null,\n  \"serverUrl\" : "
              "\"https://host\"\n}");
    EXPECT_EQ(read_file(base() / "defaults.json"), "{\n  \"defaultServer\" : \"https://host\"\n}");
}

TEST_F(StoreTest, LoadCredentialsGivesTheStoredUrlAndMissingMembersDefault) {
    // The URL asked for only selects the folder "a". The URL in the result is the one in the file,
    // even when the two differ.
    put("a/config.json", "{\"serverUrl\":\"https://elsewhere\"}");
    auto loaded = store().loadCredentials("https://a");
    ASSERT_TRUE(loaded.has_value());
    // A missing expiry reads as 0 and missing texts as nullopt. An expiry that is present but null
    // is refused instead, as the table of failures further down shows.
    EXPECT_EQ(*loaded, lib::DeviceCredentials(std::string("https://elsewhere"), std::nullopt,
                                              std::nullopt, 0, std::nullopt));
}

TEST_F(StoreTest, EmptyAndAbsentRefreshTokensStayApart) {
    auto s = store();
    s.initServer("https://h");
    // The access token is blank, so this too stays clear of the keystore; the value under test is
    // the refresh token, here present but empty.
    s.saveCredentials(lib::DeviceCredentials(std::string("https://h"), std::string(" "),
                                             std::string(), 1, std::nullopt));
    // An empty token is written as "" and an absent one as null; writing both the same way would
    // lose the difference on the next load. The comma is part of the searched text because
    // serverUrl follows.
    EXPECT_NE(read_file(base() / "h" / "config.json").find("\"refreshToken\" : \"\","),
              std::string::npos);
    EXPECT_EQ(s.loadCredentials("https://h")->refreshToken(), std::string());
    s.saveCredentials(lib::DeviceCredentials(std::string("https://h"), std::nullopt, std::nullopt,
                                             1, std::nullopt));
    EXPECT_NE(read_file(base() / "h" / "config.json").find("\"refreshToken\" : null,"),
              std::string::npos);
    EXPECT_EQ(s.loadCredentials("https://h")->refreshToken(), std::nullopt);
}

// ---- reading failures ----------------------------------------------------------------------

enum class Outcome { ok, syntax, binding };

// One file content and how reading it has to end.
struct ReadCase {
    const char* content;
    Outcome outcome;
};

// Turns the way a read ends into a value that a table can hold. An exception of another type is
// not caught here, so it leaves the test body and googletest reports it as a failure.
Outcome outcomeOf(const std::function<void()>& read) {
    try {
        read();
        return Outcome::ok;
    } catch (const JsonSyntaxException&) {
        return Outcome::syntax;
    } catch (const JsonBindingException&) {
        return Outcome::binding;
    }
}

TEST_F(StoreTest, CredentialsFileFailuresAreSyntaxOrBinding) {
    // Syntax means that the first JSON value itself is malformed or cut off. Binding covers the
    // rest: no value at all, a value of the wrong kind, or content after the first value, even if
    // that content is broken too, as in "{\"a\": 1} {". Numbers and texts are not converted into
    // each other. For the expiry, 9223372036854775808 is one above the largest 64-bit integer and
    // fails, while -9223372036854775808 is the smallest and passes.
    const std::vector<ReadCase> cases = {
        {"", Outcome::binding},
        {" \n\t", Outcome::binding},
        {"[]", Outcome::binding},
        {"\"text\"", Outcome::binding},
        {"42", Outcome::binding},
        {"null", Outcome::binding},
        {"{} {}", Outcome::binding},
        {"{}]", Outcome::binding},
        {"{\"accessTokenExpiresAt\": null}", Outcome::binding},
        {"{\"accessTokenExpiresAt\": \"12\"}", Outcome::binding},
        {"{\"accessTokenExpiresAt\": 1.5}", Outcome::binding},
        {"{\"accessTokenExpiresAt\": 9223372036854775808}", Outcome::binding},
        {"{\"accessTokenExpiresAt\": {}}", Outcome::binding},
        {"{\"serverUrl\": {}}", Outcome::binding},
        {"{\"keyId\": [\"a\"]}", Outcome::binding},
        {"{\"serverUrl\": 5}", Outcome::binding},
        {"{\"accessToken\": true}", Outcome::binding},
        {"{\"serverUrl\": \"https://h\"", Outcome::syntax},
        {"{\"serverUrl\": \"https://h\",}", Outcome::syntax},
        {"{'serverUrl': 'x'}", Outcome::syntax},
        {"nul", Outcome::syntax},
        {"{\"a\": 1} {", Outcome::binding},
        {"{\"accessTokenExpiresAt\": -9223372036854775808, \"other\": null}", Outcome::ok},
        {"{\"unknown\": {\"deep\": [1, {}]}, \"serverUrl\": null}", Outcome::ok},
    };
    // One store serves all cases, so it has to read the file again on every call; a cached result
    // would give later cases the wrong outcome.
    auto s = store();
    for (const auto& c : cases) {
        put("h/config.json", c.content);
        EXPECT_EQ(outcomeOf([&] { s.loadCredentials("https://h"); }), c.outcome) << c.content;
    }
}

TEST_F(StoreTest, DefaultsAndMappingsFilesBindTheSameWay) {
    auto s = store();
    // A null default counts as a missing one, but an empty file is still a failure, unlike an
    // absent file.
    const std::vector<ReadCase> defaults = {
        {"{}", Outcome::ok},
        {"{\"defaultServer\": null}", Outcome::ok},
        {"", Outcome::binding},
        {"{\"defaultServer\": 1}", Outcome::binding},
        {"{\"defaultServer\": \"https://h\"", Outcome::syntax},
    };
    for (const auto& c : defaults) {
        put("defaults.json", c.content);
        EXPECT_EQ(outcomeOf([&] { s.getDefaultServer(); }), c.outcome) << c.content;
    }
    // Null is accepted both for the whole map and for a single target; any other value that is not
    // text fails the whole read, not just its own entry.
    const std::vector<ReadCase> mappings = {
        {"{}", Outcome::ok},
        {"{\"mappings\": null}", Outcome::ok},
        {"{\"mappings\": {\"h:22\": null}}", Outcome::ok},
        {"{\"mappings\": []}", Outcome::binding},
        {"{\"mappings\": {\"h:22\": 5}}", Outcome::binding},
        {"{\"mappings\": {\"h:22\": {}}}", Outcome::binding},
        {"{\"mappings\": {", Outcome::syntax},
    };
    for (const auto& c : mappings) {
        put("target-servers.json", c.content);
        EXPECT_EQ(outcomeOf([&] { s.readTargetServerMappings(); }), c.outcome) << c.content;
    }
}

// A file of the wrong shape is named with what is wrong and what to do, as one that is not
// JSON; a stored value shows as no more than a short excerpt.
TEST_F(StoreTest, WrongShapesNameTheFileWhatIsWrongAndWhatToDo) {
    // The advice depends on the file: credentials and the default can be made again with an init
    // command, but for the target map the only advice is to fix or delete it.
    const std::string again = "Fix or delete the file, or run 'corvane init <server>' again.";
    const std::string asDefault =
        "Fix or delete the file, or run 'corvane init <server> --default'.";
    const std::string longText(300, 'x');
    // A long text is cut to its first 64 bytes. The closing quote stands before the ellipsis, and
    // the size given is that of the full text without quotes, here 300.
    const std::string cut = "\"" + std::string(64, 'x') + "\"… (300 bytes in all)";
    // Simple values appear in the message, while arrays and objects are named only by their kind,
    // so the content of the refreshToken object does not show up in it. Byte positions count from
    // 0: in "{} {}" the braces take bytes 0 and 1, the space byte 2, and the unexpected value
    // starts at byte 3.
    const struct {
        std::string file;
        std::string content;
        std::string wrong;
        std::string advice;
    } cases[] = {
        {"defaults.json", "[\"https://h\"]", "the top-level value is an array, not an object",
         asDefault},
        {"defaults.json", "{\"defaultServer\": [\"https://h\"]}",
         "member 'defaultServer' is an array, not text", asDefault},
        {"defaults.json", "{\"defaultServer\": true}", "member 'defaultServer' is true, not text",
         asDefault},
        {"target-servers.json", "{\"mappings\": {\"h:22\": \"https://h\", \"g:22\": 5}}",
         "the mapping of \"g:22\" is 5, not text", "Fix or delete the file."},
        {"target-servers.json", "{\"mappings\": {\"" + longText + "\": {}}}",
         "the mapping of " + cut + " is an object, not text", "Fix or delete the file."},
        {"target-servers.json", "{\"mappings\": [\"h:22\"]}",
         "member 'mappings' is an array, not an object", "Fix or delete the file."},
        {"target-servers.json", "\"mappings\"",
         "the top-level value is \"mappings\", not an object", "Fix or delete the file."},
        {"h/config.json", "{\"accessTokenExpiresAt\": \"soon\"}",
         "member 'accessTokenExpiresAt' is \"soon\", not a 64-bit integer", again},
        {"h/config.json", "{\"accessTokenExpiresAt\": \"" + longText + "\"}",
         "member 'accessTokenExpiresAt' is " + cut + ", not a 64-bit integer", again},
        {"h/config.json", "{\"accessTokenExpiresAt\": 1.5}",
         "member 'accessTokenExpiresAt' is 1.5, not a 64-bit integer", again},
        {"h/config.json", "{\"refreshToken\": {\"secret\": \"r\"}}",
         "member 'refreshToken' is an object, not text", again},
        {"h/config.json", "42", "the top-level value is 42, not an object", again},
        {"h/config.json", "{} {}", "unexpected content after the first JSON value, at byte 3",
         again},
    };
    auto s = store();
    // Each file is read through the one public method that uses it. The keys must match the file
    // names in the table, since at() throws for a name it does not hold.
    const std::map<std::string, std::function<void()>> readers = {
        {"defaults.json", [&] { s.getDefaultServer(); }},
        {"target-servers.json", [&] { s.readTargetServerMappings(); }},
        {"h/config.json", [&] { s.loadCredentials("https://h"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        put(c.file, c.content);
        try {
            readers.at(c.file)();
            ADD_FAILURE() << "read";
        } catch (const JsonBindingException& e) {
            // The full path is part of the message, so the expected text is put together from the
            // temporary folder at run time.
            EXPECT_EQ(std::string(e.what()), "Cannot read " + (base() / c.file).string() + ": " +
                                                 c.wrong + ". " + c.advice);
        }
        fs::remove(base() / c.file);
    }
}

TEST_F(StoreTest, DefaultServerIsTakenAsStoredUnlessBlank) {
    auto s = store();
    EXPECT_EQ(s.getDefaultServer(), std::nullopt);
    // The doubled backslashes leave JSON escapes in the file, so the blank characters only come
    // into being when the store decodes the text. Blankness is thus judged on the decoded value.
    for (const char* none : {"{}", "{\"defaultServer\": null}", "{\"defaultServer\": \" \\t\"}",
                             "{\"defaultServer\": \"\\u2003\\u001f\"}"}) {
        put("defaults.json", none);
        EXPECT_EQ(s.getDefaultServer(), std::nullopt) << none;
    }
    // Blank means white space: a control character is a value (which no URL check passes).
    put("defaults.json", "{\"defaultServer\": \"\\u0001\"}");
    EXPECT_EQ(s.getDefaultServer(), "\x01");
    // Neither the spaces nor the letter case are touched here. The URL is put into its normal form
    // only when resolveServerForTarget uses the default.
    put("defaults.json", "{\"defaultServer\": \" HTTPS://Host/ \"}");
    EXPECT_EQ(s.getDefaultServer(), " HTTPS://Host/ ");
    // Setting a default does not check that it is a URL, so callers that need a valid one have to
    // check it first.
    s.setDefaultServer("unchecked text");
    EXPECT_EQ(s.getDefaultServer(), "unchecked text");
}

TEST_F(StoreTest, ReadsWithoutABaseFolderFindNothingAndCreateNothing) {
    // With no folder there is nothing to find, which is an ordinary result and not an error. The
    // last check makes sure that none of the reads creates the folder on the way.
    auto s = store();
    EXPECT_EQ(s.getDefaultServer(), std::nullopt);
    EXPECT_EQ(s.loadCredentials("https://host"), std::nullopt);
    EXPECT_TRUE(s.listServers().empty());
    EXPECT_TRUE(s.readTargetServerMappings().empty());
    EXPECT_EQ(s.lookupServerForTarget("host", 22), std::nullopt);
    EXPECT_FALSE(fs::exists(base()));
}

// ---- listing -------------------------------------------------------------------------------

TEST_F(StoreTest, ListServersSkipsWhatIsNotUsableCredentials) {
    // Only the config.json inside a subfolder counts, so these two files directly in the base
    // folder are passed over.
    put("stray.json", "{\"serverUrl\": \"https://file\"}");
    put("config.json", "{\"serverUrl\": \"https://top\"}");
    fs::create_directories(base() / "no-config");
    // An empty file and wrong shapes are binding failures, which the listing skips, as it does a
    // missing or blank URL. One odd folder does not hide the other servers.
    put("empty/config.json", "");
    put("array/config.json", "[1]");
    put("wrong-kind/config.json", "{\"accessTokenExpiresAt\": \"soon\"}");
    put("no-url/config.json", "{\"keyId\": \"k\"}");
    put("blank-url/config.json", "{\"serverUrl\": \"  \"}");
    put("a/config.json", "{\"serverUrl\": \"https://a\"}");
    // Two folders with the same URL give two entries, and the next URL is listed exactly as
    // stored: the listing neither merges nor normalizes.
    put("a-copy/config.json", "{\"serverUrl\": \"https://a\"}");
    put("elsewhere/config.json", "{\"serverUrl\": \"HTTPS://Other/\"}");
    fs::create_directories(dir / "outside");
    write_file(dir / "outside" / "config.json", "{\"serverUrl\": \"https://linked\"}");
    // A link to a folder is followed, so its server is listed like any other.
    fs::create_directory_symlink(dir / "outside", base() / "link");

    auto servers = store().listServers();
    std::multiset<std::string> got(servers.begin(), servers.end());
    EXPECT_EQ(got, (std::multiset<std::string>{"https://a", "https://a", "HTTPS://Other/",
                                               "https://linked"}));
}

TEST_F(StoreTest, ListServersFailsOnATruncatedFile) {
    put("a/config.json", "{\"serverUrl\": \"https://a\"}");
    // The closing brace is missing, which is a syntax failure. Unlike a wrong shape it ends the
    // whole listing, and the good entry in "a" is not returned either.
    put("b/config.json", "{\"serverUrl\": \"https://b\"");
    EXPECT_THROW(store().listServers(), JsonSyntaxException);
}

TEST_F(StoreTest, ListServersFailsOnAnUnreadableFile) {
    fs::create_directories(base() / "a" / "config.json");  // a folder where the file should be
    EXPECT_THROW(store().listServers(), InputOutputException);
}

// ---- folders and permissions ---------------------------------------------------------------

TEST_F(StoreTest, FoldersAndFilesAreOwnerOnly) {
    // None of these folders exists yet, so the store has to create the parents of its base folder
    // as well, and they get the same owner-only mode.
    FilesystemDeviceStore s(dir / "home" / "user" / ".corvane");
    s.initServer("https://host:8443");
    EXPECT_EQ(file_mode(dir / "home"), 0700u);
    EXPECT_EQ(file_mode(dir / "home" / "user" / ".corvane"), 0700u);
    EXPECT_EQ(file_mode(dir / "home" / "user" / ".corvane" / "host_8443"), 0700u);

    s.saveCredentials(clearCredentials("https://host:8443"));
    s.setDefaultServer("https://host:8443");
    s.rememberServerForTarget("h", 22, "https://host:8443");
    // Each of the three files is written by a different method, so each path has to set the mode.
    for (const char* file : {"host_8443/config.json", "defaults.json", "target-servers.json"}) {
        EXPECT_EQ(file_mode(dir / "home" / "user" / ".corvane" / file), 0600u) << file;
    }
}

TEST_F(StoreTest, ExistingFoldersAndFilesAreNarrowedToTheOwner) {
    fs::create_directories(base() / "host");
    // The modes are widened on purpose, so that the checks below can pass only if the store
    // narrows what it finds and not just what it creates.
    fs::permissions(base(), fs::perms(0755));
    fs::permissions(base() / "host", fs::perms(0750));
    put("defaults.json", "{}");
    fs::permissions(base() / "defaults.json", fs::perms(0644));
    // A file that these calls do not write has to keep its content while the folder around it is
    // narrowed.
    put("errors.log", "earlier entry\n\n");

    auto s = store();
    s.initServer("https://host");
    s.setDefaultServer("https://host");
    EXPECT_EQ(file_mode(base()), 0700u);
    EXPECT_EQ(file_mode(base() / "host"), 0700u);
    EXPECT_EQ(file_mode(base() / "defaults.json"), 0600u);
    EXPECT_EQ(read_file(base() / "errors.log"), "earlier entry\n\n");
}

TEST_F(StoreTest, InitServerIsRepeatableAndRefusesABlankUrl) {
    auto s = store();
    s.initServer("https://host");
    s.saveCredentials(clearCredentials("https://host"));
    // The second initServer must leave stored credentials alone, or running init again would lose
    // them.
    const std::string before = read_file(base() / "host" / "config.json");
    s.initServer("https://host");
    EXPECT_EQ(read_file(base() / "host" / "config.json"), before);
    try {
        s.initServer(" ");
        FAIL() << "accepted a blank URL";
    } catch (const InvalidArgumentException& e) {
        EXPECT_STREQ(e.what(), "Server URL cannot be blank");
    }
}

TEST_F(StoreTest, SavingClearCredentialsWithoutAServerFolderIsAnInputOutputFailure) {
    auto s = store();
    // Only the base folder is made, so the write has no folder to go to. Saving must fail and not
    // create the server's folder, which is left to initServer.
    s.ensureBaseDirExists();
    EXPECT_THROW(s.saveCredentials(clearCredentials("https://missing")), InputOutputException);
    EXPECT_FALSE(fs::exists(base() / "missing"));
}

TEST_F(StoreTest, ABaseThatIsAFileIsNotReplaced) {
    // This does nothing if the folder is already there; the next line puts a plain file where the
    // base folder belongs.
    fs::create_directories(dir.path());
    write_file(base(), "not a folder");
    auto s = store();
    EXPECT_THROW(s.ensureBaseDirExists(), InputOutputException);
    EXPECT_EQ(read_file(base()), "not a folder");
    EXPECT_THROW(s.initServer("https://host"), InputOutputException);
    // A base that is a file is an error even for reading, whereas a missing base gives an empty
    // list.
    EXPECT_THROW(s.listServers(), InputOutputException);
}

// ---- a failed write keeps the old file -----------------------------------------------------

TEST_F(StoreTest, AFailedWriteLeavesTheOldFileWhole) {
    auto s = store();
    s.setDefaultServer("https://old");
    const std::string before = read_file(base() / "defaults.json");
    // The hook throws just before the new file would be renamed over the old one, which imitates a
    // full disk at the last moment when the old content is still in place.
    atomic_file::set_before_rename_hook(
        [](const fs::path&) { throw InputOutputException("No space left on device"); });
    EXPECT_THROW(s.setDefaultServer("https://new"), InputOutputException);
    // The hook is not tied to this store, so it has to be removed or later writes in the same
    // process would fail too. EXPECT_THROW does not leave the test on failure, so this line is
    // reached either way.
    atomic_file::set_before_rename_hook(nullptr);
    EXPECT_EQ(read_file(base() / "defaults.json"), before);
    EXPECT_EQ(s.getDefaultServer(), "https://old");
    // The one entry left must be defaults.json: a failed write also has to clear away its
    // temporary file.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(base())) ++entries;
    EXPECT_EQ(entries, 1u);
}

// ---- target map and server resolution ------------------------------------------------------

TEST_F(StoreTest, RememberKeepsPlacesAndLookupIgnoresBlankValues) {
    auto s = store();
    s.rememberServerForTarget("one", 22, "https://1");
    s.rememberServerForTarget("two", 22, "https://2");
    // "ONE " gives the key "one:22", which exists, so its value is replaced where it stands. The
    // map stays at two entries and "one:22" stays first.
    s.rememberServerForTarget("ONE ", 22, "https://1b");
    auto map = s.readTargetServerMappings();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(*map.begin(), (FilesystemDeviceStore::TargetMap::Entry{"one:22", "https://1b"}));
    EXPECT_EQ(s.lookupServerForTarget("One", 22), "https://1b");
    EXPECT_EQ(s.lookupServerForTarget("one", 2222), std::nullopt);

    put("target-servers.json",
        "{\"mappings\": {\"z:1\": null, \"blank:22\": \" \", \"a:1\": \"https://a\"}, \"x\": 1}");
    EXPECT_EQ(s.lookupServerForTarget("z", 1), std::nullopt);
    EXPECT_EQ(s.lookupServerForTarget("blank", 22), std::nullopt);
    // Adding a target rewrites the whole file. Null and blank values keep their places although
    // lookup ignores them, the unknown member "x" is dropped, and the new entry goes last.
    s.rememberServerForTarget("new", 22, "https://n");
    EXPECT_EQ(read_file(base() / "target-servers.json"),
              "{\n  \"mappings\" : {\n    \"z:1\" : null,\n    \"blank:22\" : \" \",\n"
              "    \"a:1\" : \"https://a\",\n    \"new:22\" : \"https://n\"\n  }\n}");
}

TEST_F(StoreTest, ResolveServerForTargetPrefersOptionThenMappingThenDefault) {
    auto s = store();
    // With no option, no mapping and no default, there is nothing left to fall back on.
    try {
        s.resolveServerForTarget(std::nullopt, "host", 22);
        FAIL() << "resolved without any server";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(),
                     "No server specified and no default server configured. Run 'corvane init "
                     "<server>' first.");
    }
    // The default is stored as given and normalized on use: the scheme is lowered and the last
    // slash dropped, but the port stays, even though 80 is the usual one for http.
    s.setDefaultServer("HTTP://default:80/");
    EXPECT_EQ(s.resolveServerForTarget(std::string(" "), "host", 22), "http://default:80");
    EXPECT_FALSE(fs::exists(base() / "target-servers.json")) << "nothing remembered without option";

    EXPECT_EQ(s.resolveServerForTarget(std::string(" Build-Host:8443 "), "Host", 22),
              "https://Build-Host:8443");
    EXPECT_EQ(s.readTargetServerMappings().size(), 1u);
    EXPECT_EQ(s.resolveServerForTarget(std::nullopt, "HOST ", 22), "https://Build-Host:8443");
    // The mapping belongs to port 22, so port 2222 of the same host falls through to the default.
    EXPECT_EQ(s.resolveServerForTarget(std::nullopt, "host", 2222), "http://default:80");

    // The option is remembered every time, even when the map holds it already.
    fs::permissions(base() / "target-servers.json", fs::perms(0644));
    EXPECT_EQ(s.resolveServerForTarget(std::string("Build-Host:8443"), "host", 22),
              "https://Build-Host:8443");
    // The mode was widened to 0644 above, and only a new write narrows it. That proves the write
    // took place even though the content is the same.
    EXPECT_EQ(file_mode(base() / "target-servers.json"), 0600u);

    // An invalid option fails before anything is written.
    const std::string before = read_file(base() / "target-servers.json");
    // The target "other" is not in the map yet, so remembering it too early would show up as a
    // changed file.
    EXPECT_THROW(s.resolveServerForTarget(std::string("ftp://x"), "other", 22),
                 InvalidArgumentException);
    EXPECT_EQ(read_file(base() / "target-servers.json"), before);
}

TEST_F(StoreTest, HostNamesDifferingOnlyInLetterCaseShareTheirServer) {
    auto s = store();
    // This URL is already in normal form, so the results can be compared with it directly.
    const std::string url = "http://127.0.0.1:1";
    EXPECT_EQ(s.resolveServerForTarget(url, "B\u00DCCHER.example", 22), url);
    EXPECT_EQ(s.resolveServerForTarget(std::nullopt, "b\u00FCcher.example", 22), url);
    EXPECT_EQ(s.lookupServerForTarget("B\u00FCCher.EXAMPLE", 22), url);

    // A host name that is not UTF-8 is kept under a key that is, and found again.
    s.rememberServerForTarget("b\xFF-cher", 22, "https://odd");
    // Both spellings have 0xFF replaced by U+FFFD and their letters lowered, so they meet at the
    // same key.
    EXPECT_EQ(s.lookupServerForTarget("B\xFF-CHER", 22), "https://odd");
    EXPECT_EQ(read_file(base() / "target-servers.json"),
              "{\n  \"mappings\" : {\n    \"b\u00FCcher.example:22\" : \"http://127.0.0.1:1\",\n"
              "    \"b\uFFFD-cher:22\" : \"https://odd\"\n  }\n}");
}

TEST_F(StoreTest, OnlyWhiteSpaceMakesTheServerOptionBlank) {
    auto s = store();
    s.setDefaultServer("https://default");
    // U+2003 and U+001F are white space: the option counts as not given.
    EXPECT_EQ(s.resolveServerForTarget(std::string("\u2003\x1f"), "host", 22), "https://default");
    EXPECT_FALSE(fs::exists(base() / "target-servers.json"));
    // A control character is not: the option is taken, and fails as a server URL.
    EXPECT_THROW(s.resolveServerForTarget(std::string("\x01"), "host", 22),
                 InvalidArgumentException);
    EXPECT_FALSE(fs::exists(base() / "target-servers.json"));
}

TEST_F(StoreTest, DefaultStoreLivesUnderHome) {
    // HOME points to the temporary folder while this object lives, so it must be declared before
    // defaultStore() is called and keeps the test away from the user's real store.
    testing::ScopedEnv home("HOME", dir.path().c_str());
    auto s = FilesystemDeviceStore::defaultStore();
    EXPECT_EQ(s.baseDir(), base());
    // Making the default store only works out its path; the folder is not created until something
    // is written.
    EXPECT_FALSE(fs::exists(base()));
}

}  // namespace
}  // namespace corvane::cli

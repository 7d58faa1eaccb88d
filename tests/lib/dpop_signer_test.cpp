/*
 * Checks the signer's stored key text, its DPoP proofs and its refusals from the outside, through
 * text going in and coming out. Proofs are cut into header, claims and signature by one helper and
 * compared piece by piece, while a second helper turns an expected exception into a list of its
 * causes, outermost first. Where the expected value cannot be stated in C++, a Python script run
 * as a child process makes keys or verifies proofs, so those tests need the interpreter and script
 * path given by the build macros. Keys are generated inside the tests, so values are mostly
 * checked by shape or against each other.
 */
#include "lib/dpop_signer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "util/base64.hpp"
#include "util/errors.hpp"

namespace corvane::lib {
namespace {

using nlohmann::ordered_json;

// The fixed 4 and the class [89ab] are the version and variant digits of a random (version 4)
// UUID; upper-case hex does not match.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
// 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters of base64url without
// padding.
const std::string kCoordinate = "[A-Za-z0-9_-]{43}";
// Ends in 999 so that rounding shows: cutting to seconds gives 1700000000, rounding to the nearest
// would give 1700000001.
constexpr std::int64_t kNowMillis = 1700000000999;

// The header is kept both as text and parsed, because member order and spacing can be compared
// exactly only on the text. The signature stays base64url encoded.
struct Proof {
    std::string header_text;
    ordered_json header;
    ordered_json claims;
    std::string signature;
};

std::string decode_text(const std::string& part) {
    const auto bytes = base64::decode_url(part);
    return std::string(bytes.begin(), bytes.end());
}

// Takes a proof apart at its first two dots. The dot check is an EXPECT because gtest's ASSERT
// macros need a function returning void; a malformed proof is therefore recorded as a failure and
// the parsing still goes on.
Proof split(const std::string& proof) {
    const auto first = proof.find('.');
    const auto second = proof.find('.', first + 1);
    EXPECT_NE(second, std::string::npos) << proof;
    Proof p;
    p.header_text = decode_text(proof.substr(0, first));
    p.header = ordered_json::parse(p.header_text);
    // The length leaves out both dots: in "aa.bbb.c" they are at 2 and 6, so 6 - 2 - 1 = 3
    // characters are taken.
    p.claims = ordered_json::parse(decode_text(proof.substr(first + 1, second - first - 1)));
    p.signature = proof.substr(second + 1);
    return p;
}

// ordered_json keeps members in the order of the text, so comparing this list checks the order of
// the claims as well as their names.
std::vector<std::string> member_names(const ordered_json& object) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    return names;
}

// The argument is const and the clock belongs to the signer returned, so tests must make their
// proofs with the result.
DpopSigner fixed_clock(const DpopSigner& signer) {
    return signer.withClock([] { return kNowMillis; });
}

// The failure's chain when `f` fails with E, else a test failure.
template <typename E, typename F>
std::vector<FailureInfo> failure_of(F&& f) {
    try {
        f();
    } catch (const E&) {
        // Has to run inside the handler: std::current_exception() is null once the exception has
        // been handled.
        return failure_chain(std::current_exception());
    } catch (const std::exception& e) {
        // A wrong type is reported by name and gives an empty chain. Callers therefore assert the
        // size before they index the result.
        ADD_FAILURE() << "unexpected " << describe(e).type_name << ": " << e.what();
        return {};
    }
    ADD_FAILURE() << "no failure";
    return {};
}

// Takes the arguments by value because the interpreter and the script path are put in front of
// them.
corvane::testing::ProcessResult jose(std::vector<std::string> args) {
    args.insert(args.begin(),
                {CORVANE_PYTHON, std::string(CORVANE_TESTS_DIR) + "/lib/verify_dpop.py"});
    return corvane::testing::run(args);
}

std::string jose_key(const std::string& crv, const std::string& kid) {
    const auto r = jose({"genkey", crv, kid});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// Asks for both exit code 0 and the exact output, so a script that ends normally without
// confirming the proof still fails the test.
void expect_verified(const std::vector<std::string>& args) {
    std::vector<std::string> all{"verify"};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = jose(all);
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(r.out, "ok\n");
}

TEST(DpopSigner, GeneratedKeyTextHasExactlyTheKeyMembers) {
    const DpopSigner signer = DpopSigner::generate();
    const std::string text = signer.toPrivateKeyJwkJson();
    // regex_match must cover the whole text, so an extra member, a space or another member order
    // fails.
    const std::regex layout(R"(\{"kty":"EC","crv":"P-256","kid":")" + kUuid + R"(","x":")" +
                            kCoordinate + R"(","y":")" + kCoordinate + R"(","d":")" + kCoordinate +
                            R"("\})");
    EXPECT_TRUE(std::regex_match(text, layout)) << "layout of the stored key text";
    // An ASSERT, since the next line dereferences the id.
    ASSERT_TRUE(signer.getKeyId().has_value());
    EXPECT_EQ(ordered_json::parse(text)["kid"], *signer.getKeyId());

    const DpopSigner other = DpopSigner::generate();
    EXPECT_NE(other.getKeyId(), signer.getKeyId());
    EXPECT_NE(ordered_json::parse(other.toPrivateKeyJwkJson())["d"],
              ordered_json::parse(text)["d"]);
}

TEST(DpopSigner, StoredTextRebuildsTheSameKey) {
    const DpopSigner original = DpopSigner::generate();
    const std::string text = original.toPrivateKeyJwkJson();
    const DpopSigner rebuilt = DpopSigner::fromPrivateKeyJwk(text);
    EXPECT_EQ(rebuilt.getKeyId(), original.getKeyId());
    EXPECT_EQ(rebuilt.toPrivateKeyJwkJson(), text);
    // Only the headers are compared: jti differs between two proofs, and with it the signed text
    // and the signature.
    EXPECT_EQ(split(rebuilt.createProof("POST", "https://s/t")).header_text,
              split(original.createProof("POST", "https://s/t")).header_text);
}

TEST(DpopSigner, ProofHeaderAndClaimsHaveExactlyTheListedMembers) {
    const DpopSigner signer = fixed_clock(DpopSigner::generate());
    // The expected public key is the stored text without "d". Erasing from ordered_json leaves the
    // other members in order, and dump() adds no spaces, so the header can be compared as text
    // below.
    auto public_jwk = ordered_json::parse(signer.toPrivateKeyJwkJson());
    public_jwk.erase("d");

    const Proof proof = split(signer.createProof("POST", "https://server:8443/oauth2/token"));
    EXPECT_EQ(proof.header_text,
              R"({"alg":"ES256","typ":"dpop+jwt","jwk":)" + public_jwk.dump() + "}");
    EXPECT_EQ(member_names(proof.claims), (std::vector<std::string>{"jti", "htm", "htu", "iat"}));
    EXPECT_TRUE(std::regex_match(proof.claims["jti"].get<std::string>(), std::regex(kUuid)));
    EXPECT_EQ(proof.claims["htm"], "POST");
    EXPECT_EQ(proof.claims["htu"], "https://server:8443/oauth2/token");
    EXPECT_EQ(proof.claims["iat"], 1700000000);  // milliseconds rounded down
    // 64 bytes are 512 bits, which take 86 base64url characters. ES256 in a JWS uses the two
    // 32-byte numbers side by side, not a DER structure.
    EXPECT_TRUE(std::regex_match(proof.signature, std::regex("[A-Za-z0-9_-]{86}")));  // 64 bytes
}

TEST(DpopSigner, AthOnlyForANonBlankAccessToken) {
    const DpopSigner signer = DpopSigner::generate();
    const std::string url = "https://server/api/v1/ssh/sign";
    EXPECT_EQ(split(signer.createProof("POST", url)).claims.size(), 4u);
    // An absent, an empty and a whitespace token must give the same four claims as the call
    // without a token.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(" \t\n")}) {
        const Proof proof = split(signer.createProof("POST", url, token));
        EXPECT_EQ(member_names(proof.claims),
                  (std::vector<std::string>{"jti", "htm", "htu", "iat"}))
            << (token ? "'" + *token + "'" : "absent");
    }
    const Proof proof = split(signer.createProof("DELETE", url, "tok"));
    EXPECT_EQ(member_names(proof.claims),
              (std::vector<std::string>{"jti", "htm", "htu", "iat", "ath"}));
    EXPECT_EQ(proof.claims["ath"], DpopSigner::computeAth("tok"));
}

TEST(DpopSigner, ProofsInTheSameSecondDifferInJtiAndSignature) {
    // The stopped clock makes iat equal by construction, which leaves jti as the claim that tells
    // the two proofs apart.
    const DpopSigner signer = fixed_clock(DpopSigner::generate());
    const Proof a = split(signer.createProof("POST", "https://s/t"));
    const Proof b = split(signer.createProof("POST", "https://s/t"));
    EXPECT_EQ(a.claims["iat"], b.claims["iat"]);
    EXPECT_NE(a.claims["jti"], b.claims["jti"]);
    EXPECT_NE(a.signature, b.signature);
}

TEST(DpopSigner, MethodIsUpperCasedAndUrlCutBeforeQueryOrFragment) {
    // The cut falls at the "?". Host capitals, the explicit port 443 and the trailing slash stay,
    // so htu is shortened but not otherwise normalised.
    const Proof proof =
        split(DpopSigner::generate().createProof("post", "https://Server:443/a/?q=1#f"));
    EXPECT_EQ(proof.claims["htm"], "POST");
    EXPECT_EQ(proof.claims["htu"], "https://Server:443/a/");
}

TEST(DpopSigner, ProofsVerifyWithAnIndependentJoseLibrary) {
    const DpopSigner signer = DpopSigner::generate();
    const std::string jwk = signer.toPrivateKeyJwkJson();
    const std::string url = "https://127.0.0.1:8443/api/v1/devices/d-1";
    expect_verified({signer.createProof("POST", "https://server/oauth2/token"), "POST",
                     "https://server/oauth2/token", "--jwk", jwk});
    // The signer gets a lower-case method and a URL with query and fragment, while the verifier is
    // told the forms expected in the claims: DELETE and the bare URL.
    expect_verified({signer.createProof("delete", url + "?x#y", "Kz~8mXK1.gxU"), "DELETE", url,
                     "--token", "Kz~8mXK1.gxU", "--jwk", jwk});
    // Characters beyond ASCII count as "?" in the hash, as Python's "replace" does.
    const std::string odd = "t\xC3\xB6k\xE2\x82\xAC\xF0\x9F\x98\x80n";
    expect_verified({signer.createProof("POST", url, odd), "POST", url, "--token", odd});
}

TEST(DpopSigner, KeyMadeByAnotherLibraryIsReadAndSigns) {
    const std::string jwk = jose_key("P-256", "kid-from-jwcrypto");
    const DpopSigner signer = DpopSigner::fromPrivateKeyJwk(jwk);
    EXPECT_EQ(signer.getKeyId(), "kid-from-jwcrypto");
    const std::string proof = signer.createProof("POST", "https://server/oauth2/token");
    const auto r = jose({"verify", proof, "POST", "https://server/oauth2/token"});
    // The kid is not a UUID here, so only the proof itself is checked.
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Reading accepts the P-384 key and keeps its curve; the failure comes later, when a proof is
// asked for.
TEST(DpopSigner, KeyOnAnotherCurveIsReadButEveryProofFails) {
    const DpopSigner signer = DpopSigner::fromPrivateKeyJwk(jose_key("P-384", "k384"));
    EXPECT_EQ(signer.getKeyId(), "k384");
    const auto stored = ordered_json::parse(signer.toPrivateKeyJwkJson());
    EXPECT_EQ(stored["crv"], "P-384");
    EXPECT_EQ(stored["x"].get<std::string>().size(), 64u);  // 48 bytes
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>("tok")}) {
        const auto chain = failure_of<IllegalStateException>(
            [&] { signer.createProof("POST", "https://server/oauth2/token", token); });
        // At least one cause must stand behind the outer message; its wording is left open.
        ASSERT_GE(chain.size(), 2u);
        EXPECT_EQ(chain[0].message, "Failed to create DPoP proof");
    }
}

TEST(DpopSigner, PublicOnlyKeyIsRefusedAsHavingNoPrivatePart) {
    auto jwk = ordered_json::parse(DpopSigner::generate().toPrivateKeyJwkJson());
    jwk.erase("d");
    // Unlike the malformed texts of the next test, this key gives an unwrapped
    // InvalidArgumentException, hence a chain of exactly one.
    const auto chain =
        failure_of<InvalidArgumentException>([&] { DpopSigner::fromPrivateKeyJwk(jwk.dump()); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].message, "JWK does not contain a private key");
}

TEST(DpopSigner, MalformedKeyTextIsRefused) {
    auto good = ordered_json::parse(DpopSigner::generate().toPrivateKeyJwkJson());
    // Works on a copy, so each case differs from a good key in one member. A discarded value
    // stands for removing that member.
    const auto with = [&](const std::string& member, const ordered_json& value) {
        auto copy = good;
        if (value.is_discarded()) {
            copy.erase(member);
        } else {
            copy[member] = value;
        }
        return std::optional<std::string>(copy.dump());
    };
    const ordered_json removed = ordered_json::value_t::discarded;
    // A valid coordinate of the wrong point: y of another key.
    const auto other_y = ordered_json::parse(DpopSigner::generate().toPrivateKeyJwkJson())["y"];
    // One byte more than the 32 of a P-256 coordinate, but valid base64url, so the length is what
    // is wrong.
    const std::string too_long = base64::encode_url(base64::Bytes(33, 0x01));

    // The first five cases fail as a document, the others by a single member. "a+b/" uses the two
    // characters that plain base64 has and base64url lacks.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"absent", std::nullopt},
        {"not JSON", "this is not JSON"},
        {"empty", ""},
        {"truncated", R"({"kty":"EC")"},
        {"array", "[]"},
        {"RSA", with("kty", "RSA")},
        {"kty missing", with("kty", removed)},
        {"crv missing", with("crv", removed)},
        {"unknown curve", with("crv", "P-192")},
        {"x missing", with("x", removed)},
        {"x not base64url", with("x", "a+b/")},
        {"x not a string", with("x", 7)},
        {"x too long", with("x", too_long)},
        {"point off the curve", with("y", other_y)},
        {"d empty", with("d", "")},
        {"d not a string", with("d", ordered_json::array())},
        {"kid not a string", with("kid", 1)},
    };
    for (const auto& [name, text] : cases) {
        const auto chain =
            failure_of<IllegalStateException>([&] { DpopSigner::fromPrivateKeyJwk(text); });
        ASSERT_GE(chain.size(), 2u) << name;
        EXPECT_EQ(chain[0].message, "Failed to parse DPoP key JWK") << name;
    }
}

TEST(DpopSigner, FailureMessagesNeverQuoteTheKeyText) {
    const std::string secret = "c2LxdpP2FYAnxQLiwPRyk3VxsRCa";
    // The secret sits in an unterminated string, in a "d" ending with "!" and in a complete
    // object, so the failures arise from differently broken texts.
    for (const std::string& text : {R"({"kty":"EC","crv":"P-256","d":")" + secret,
                                    R"({"kty":"EC","crv":"P-256","d":")" + secret + "!\"}",
                                    R"({"kty":"EC","crv":"P-256","x":")" + secret + R"(","y":")" +
                                        secret + R"(","d":")" + secret + "\"}"}) {
        const auto chain =
            failure_of<IllegalStateException>([&] { DpopSigner::fromPrivateKeyJwk(text); });
        ASSERT_GE(chain.size(), 2u);
        for (const auto& link : chain) {
            // A link may have no message, which counts as empty. The dereference is evaluated only
            // on failure, when the secret was found and a message therefore exists.
            EXPECT_EQ(link.message.value_or("").find(secret), std::string::npos) << *link.message;
        }
    }
}

// The key text comes from a store file: it is read within the same bounds as any other JSON,
// and a curve name is quoted only in part.
TEST(DpopSigner, KeyTextDeeplyNestedOrWithAHugeCurveNameIsRefusedBriefly) {
    // The brackets are balanced, so the nesting depth is what has to stop this text, at 64 of
    // 100000 levels.
    const std::string nested =
        R"({"kty":"EC","crv":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto chain = failure_of<IllegalStateException>([&] { DpopSigner::fromPrivateKeyJwk(nested); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].type_name, "corvane::JsonBindingException");
    EXPECT_EQ(chain[1].message, "The JSON text is nested deeper than the limit of 64 levels");

    const std::string huge = R"({"kty":"EC","crv":")" + std::string(200000, 'P') + "\"}";
    chain = failure_of<IllegalStateException>([&] { DpopSigner::fromPrivateKeyJwk(huge); });
    ASSERT_EQ(chain.size(), 2u);
    // Of the 200000 characters 64 are quoted, followed by an ellipsis and the full byte count.
    EXPECT_EQ(chain[1].message,
              "Unsupported JWK curve: " + std::string(64, 'P') + "\u2026 (200000 bytes in all)");
}

TEST(DpopSigner, AbsentMethodOrUrlFailsTheProof) {
    const DpopSigner signer = DpopSigner::generate();
    // The first pair spells out its type because the second is a bare braced list and takes its
    // type from it.
    for (const auto& [method, url] :
         {std::pair<std::optional<std::string>, std::optional<std::string>>{std::nullopt,
                                                                            "https://s"},
          {"POST", std::nullopt}}) {
        const auto chain =
            failure_of<IllegalStateException>([&] { signer.createProof(method, url, "tok"); });
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0].message, "Failed to create DPoP proof");
        EXPECT_EQ(chain[1].type_name, "corvane::NullArgumentException");
    }
}

TEST(DpopSigner, ComputeAth) {
    // RFC 9449, section 7.
    EXPECT_EQ(DpopSigner::computeAth("Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU"),
              "fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo");
    const std::regex shape("[A-Za-z0-9_-]{43}");
    // Lengths 0, 1 and 5000 give the same 43 characters, as a 32-byte hash does. The empty token
    // is hashed here although createProof leaves out ath for it.
    for (const std::string& token : {std::string(), std::string("x"), std::string(5000, 'a')}) {
        EXPECT_TRUE(std::regex_match(DpopSigner::computeAth(token), shape)) << token.size();
    }
    // One "?" per character beyond ASCII, whatever its UTF-8 length; a stray byte is one too.
    EXPECT_EQ(DpopSigner::computeAth("t\xC3\xB6k\xE2\x82\xAC\xF0\x9F\x98\x80"),
              DpopSigner::computeAth("t?k??"));
    // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
    // one.
    EXPECT_EQ(DpopSigner::computeAth("a\xFF"
                                     "b"),
              DpopSigner::computeAth("a?b"));
}

TEST(DpopSigner, NormalizeHtu) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://s/a?b#c", "https://s/a"},
        {"https://s/a#b?c", "https://s/a"},
        {"https://s/a?", "https://s/a"},
        {"https://s/a#", "https://s/a"},
        {"HTTPS://S:443/A/", "HTTPS://S:443/A/"},
        {"", ""},
        {"?x", ""},
    };
    for (const auto& [url, htu] : cases) EXPECT_EQ(DpopSigner::normalizeHtu(url), htu) << url;
}

}  // namespace
}  // namespace corvane::lib

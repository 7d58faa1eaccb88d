#pragma once
// A keystore that a store under another secret cannot open: made by the openssl command, as
// another tool would make one, under its own password.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {

// A PKCS#12 file with an RSA key under the store's alias, protected by `password`.
inline std::string foreign_keystore(const std::string& password) {
    TempDir work;
    const std::string key = (work / "key.pem").string();
    const std::string cert = (work / "cert.pem").string();
    const std::string p12 = (work / "keystore.p12").string();
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
              cert, "-subj", "/CN=Another tool", "-days", "1"},
             {"openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-name", "corvane-cli",
              "-passout", "pass:" + password, "-out", p12}}) {
        const ProcessResult r = run(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    return read_file(p12);
}

}  // namespace corvane::testing

/*
 * Gives tests a software encryption provider whose keystore lives in a directory they choose:
 * builder returns preset settings that a test may still change, and ready_provider builds from
 * them and runs init.
 */
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hsm/encrypt/software_encryption_provider.hpp"
#include "support/failure_message.hpp"

namespace pellisar::hsm::testing {

inline constexpr const char* kPassword = "test-keystore-secret";
inline constexpr const char* kAlias = "corvane-cli";
inline constexpr const char* kFileName = "corvane-hsm.p12";

// Set up the way the store sets up its providers.
inline encrypt::SoftwareEncryptionProvider::Builder builder(const std::filesystem::path& dir) {
    encrypt::SoftwareEncryptionProvider::Builder b;
    b.setKeystoreDir(dir.string())
        .setKeystoreSubdir("")
        .setKeystoreFileName(kFileName)
        .setKeyAlias(kAlias)
        .setKeystorePassword(kPassword)
        .setRsaKeySize(2048)
        .setEnabled(true);
    return b;
}

// Calling this again for the same directory opens the existing keystore, so both providers hold
// the same key.
inline encrypt::SoftwareEncryptionProvider ready_provider(const std::filesystem::path& dir) {
    auto provider = builder(dir).build();
    provider.init();
    return provider;
}

using corvane::testing::failure_message;

}  // namespace pellisar::hsm::testing

/*
 * Supplies behaviour that a store inherits: choosing the server, saving a key together with its
 * credentials, and turning the stored key text into a signer. These work through the virtual load
 * and save operations that a concrete store provides.
 */
#include "lib/device_store.hpp"

#include "lib/server_url_normalizer.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace corvane::lib {

std::string DeviceStore::resolveServer(const std::optional<std::string>& server) {
    // A blank argument counts as none given and falls through to the default server.
    if (server && !text::is_blank(*server)) return ServerUrlNormalizer::normalize(server);
    const std::optional<std::string> defaultServer = getDefaultServer();
    if (!defaultServer) {
        throw IllegalStateException(
            "No server specified and no default server configured. "
            "Run 'corvane init <server>' first.");
    }
    return ServerUrlNormalizer::normalize(defaultServer);
}

void DeviceStore::saveDpopKeyAndCredentials(const std::string& serverUrl,
                                            const std::string& jwkJson,
                                            const DeviceCredentials& credentials) {
    saveDpopPrivateKey(serverUrl, jwkJson);
    saveCredentials(credentials);
}

std::unique_ptr<DeviceStore::ServerLock> DeviceStore::lockServer(const std::string&) {
    return nullptr;
}

DpopSigner DeviceStore::loadDpopSigner(const std::string& serverUrl) {
    std::optional<std::string> jwk = loadDpopPrivateKey(serverUrl);
    try {
        // The reader takes an optional; this one is filled on both paths, so either wipe may
        // dereference it.
        DpopSigner signer = DpopSigner::fromPrivateKeyJwk(jwk);
        crypto::wipe(*jwk);
        return signer;
    } catch (...) {
        crypto::wipe(*jwk);
        throw;
    }
}

}  // namespace corvane::lib

#pragma once
#include <optional>
#include <string>

#include "lib/device_credentials.hpp"
#include "lib/dpop_signer.hpp"

namespace corvane::lib {

// Everything the server client keeps between runs goes through this contract. Every server URL
// handed to it is canonical (ServerUrlNormalizer), and a store keys all per-server data by that
// text. Failures of the operations (input-output, or illegal-state for a stored value that
// cannot be read) reach the caller unchanged.
class DeviceStore {
public:
    virtual ~DeviceStore() = default;

    // Prepares the server's storage so that the saves below can succeed; calling it again for a
    // prepared server changes nothing that is stored.
    virtual void initServer(const std::string& serverUrl) = 0;
    // Stores under credentials.serverUrl(), replacing what was there.
    virtual void saveCredentials(const DeviceCredentials& credentials) = 0;
    // Empty when nothing is stored for the server; tokens in clear text.
    virtual std::optional<DeviceCredentials> loadCredentials(const std::string& serverUrl) = 0;
    // The private JSON Web Key text of the device key (DpopSigner::toPrivateKeyJwkJson).
    virtual void saveDpopPrivateKey(const std::string& serverUrl, const std::string& jwkJson) = 0;
    // The text last saved; fails when there is none.
    virtual std::string loadDpopPrivateKey(const std::string& serverUrl) = 0;
    virtual void setDefaultServer(const std::string& serverUrl) = 0;
    // Empty when no default server is set.
    virtual std::optional<std::string> getDefaultServer() = 0;

    // The canonical form of `server` when it is given and not blank, else of the default server.
    // IllegalStateException when neither is there; the normaliser's failures pass unchanged.
    std::string resolveServer(const std::optional<std::string>& server);

    // The signer of the server's stored device key; failures of the store and of
    // DpopSigner::fromPrivateKeyJwk pass unchanged.
    DpopSigner loadDpopSigner(const std::string& serverUrl);

    // getCurrentAccessToken(serverUrl, signer, insecure), the third operation built on the ones
    // above (refreshing the access token when it is about to expire), belongs here.

protected:
    DeviceStore() = default;
    DeviceStore(const DeviceStore&) = default;
    DeviceStore& operator=(const DeviceStore&) = default;
};

}  // namespace corvane::lib

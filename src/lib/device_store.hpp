#pragma once
#include <memory>
#include <optional>
#include <string>

#include "lib/device_credentials.hpp"
#include "lib/dpop_signer.hpp"
#include "lib/waiting.hpp"

namespace corvane::lib {

// Everything the server client keeps between runs goes through this contract. Every server URL
// handed to it is canonical (ServerUrlNormalizer), and a store keys all per-server data by that
// text. Failures of the operations (input-output, or illegal-state for a stored value that
// cannot be read) reach the caller unchanged.
class DeviceStore {
public:
    virtual ~DeviceStore() = default;

    // Prepares the server's storage so that the saves below can succeed, and fails when stored
    // data they need cannot be used: an enrolment calls it before it asks the server for
    // anything. Calling it again for a prepared server changes nothing that is stored.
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

    // Saves a new device key and the credentials bound to it (credentials.keyId() names the key)
    // so that a load never pairs the new key with the old tokens or the other way round, also
    // when the save is cut short. The default saves the key, then the credentials.
    virtual void saveDpopKeyAndCredentials(const std::string& serverUrl, const std::string& jwkJson,
                                           const DeviceCredentials& credentials);

    // Held, across processes, while a server's tokens are refreshed or an enrolment is saved;
    // released when the guard is destroyed. The default takes no lock and gives no guard.
    class ServerLock {
    public:
        virtual ~ServerLock() = default;
    };
    virtual std::unique_ptr<ServerLock> lockServer(const std::string& serverUrl);

    // The canonical form of `server` when it is given and not blank, else of the default server.
    // IllegalStateException when neither is there; the normaliser's failures pass unchanged.
    std::string resolveServer(const std::optional<std::string>& server);

    // The signer of the server's stored device key; failures of the store and of
    // DpopSigner::fromPrivateKeyJwk pass unchanged. A store may put the latter, kind kept, in
    // words that name where the key is kept, with the reader's failure as the cause.
    virtual DpopSigner loadDpopSigner(const std::string& serverUrl);

    // The stored access token while it has more than 60 seconds to live; otherwise trades the
    // stored refresh token for a new one (proof without "ath"), saves the new credentials and
    // returns the new token. The trade and its save happen under lockServer, after reading the
    // store again: another process may have just refreshed. On any failure nothing is written.
    // IllegalStateException when the server is not enrolled, when no refresh token is stored, or
    // when the answer holds no access token; CorvaneApiException when the server refuses;
    // JsonBindingException for an "expires_in" that is not an integer.
    std::string getCurrentAccessToken(const std::string& serverUrl, const DpopSigner& signer,
                                      bool insecure);
    // The same, reading `clock` for "now".
    std::string getCurrentAccessToken(const std::string& serverUrl, const DpopSigner& signer,
                                      bool insecure, const Clock& clock);

protected:
    DeviceStore() = default;
    DeviceStore(const DeviceStore&) = default;
    DeviceStore& operator=(const DeviceStore&) = default;

private:
    // getCurrentAccessToken from a fresh read of the store, run under the server's lock.
    std::string refreshIfDue(const std::string& serverUrl, const DpopSigner& signer, bool insecure,
                             const Clock& clock);
};

}  // namespace corvane::lib

/*
 * Builds the client: the server URL is checked for absence before it is normalised, both during
 * member initialisation, so a constructed client holds only a URL the normaliser accepted.
 */
#include "lib/corvane_client.hpp"

#include "lib/server_url_normalizer.hpp"
#include "util/errors.hpp"

namespace corvane::lib {
namespace {

const std::string& checked(const std::optional<std::string>& serverUrl) {
    if (!serverUrl) throw NullArgumentException("serverUrl cannot be null");
    return *serverUrl;
}

}  // namespace

CorvaneClient::CorvaneClient(DeviceStore& store, const std::optional<std::string>& serverUrl,
                             bool insecure)
    : store_(&store),
      serverUrl_(ServerUrlNormalizer::normalize(checked(serverUrl))),
      insecure_(insecure) {}

}  // namespace corvane::lib

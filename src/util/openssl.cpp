/*
 * Gathers OpenSSL's queued errors into one exception and copies a memory BIO's content into a
 * string.
 */
#include "util/openssl.hpp"

#include <openssl/err.h>

#include "util/errors.hpp"

namespace corvane::ossl {

void fail(const std::string& what) {
    std::string detail;
    // ERR_get_error removes the oldest entry at each call, so running it down to 0 keeps old
    // errors out of later messages.
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!detail.empty()) detail += "; ";
        detail += buf;
    }
    throw GeneralException(detail.empty() ? what : what + ": " + detail);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace corvane::ossl

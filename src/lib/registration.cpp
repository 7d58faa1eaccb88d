/*
 * Gives each registration state its enumerator name as a view of a string literal, valid for the
 * whole run.
 */
#include "lib/registration.hpp"

namespace corvane::lib {

std::string_view toString(RegistrationState state) noexcept {
    switch (state) {
        case RegistrationState::AUTHORIZED: return "AUTHORIZED";
        case RegistrationState::AUTHORIZATION_PENDING: return "AUTHORIZATION_PENDING";
        case RegistrationState::ACCESS_DENIED: return "ACCESS_DENIED";
        case RegistrationState::EXPIRED_TOKEN: return "EXPIRED_TOKEN";
        case RegistrationState::ERROR: return "ERROR";
    }
    // Reached only by a value that is none of the enumerators.
    return "ERROR";
}

}  // namespace corvane::lib

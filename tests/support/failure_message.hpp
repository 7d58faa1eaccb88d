#pragma once
// The message of the failure a piece of test code is expected to raise.

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace corvane::testing {

// The message of the failure of kind E that `f` raises; a test failure when it raises none. A
// failure of another kind propagates.
template <typename E, typename F>
std::string failure_message(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no failure of the expected kind";
    return {};
}

// The message of the failure of kind E that `f` raises, else a text that no expected message
// matches: "unexpected failure: <message>" or "no failure".
template <typename E, typename F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected failure: ") + e.what();
    }
    return "no failure";
}

}  // namespace corvane::testing

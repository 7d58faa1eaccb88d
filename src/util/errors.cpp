/*
 * Turns a caught exception into a list of type names and messages. failure_chain rethrows each
 * exception_ptr to look at it, has describe name it, and follows nested_ptr to the cause. The
 * program's own exceptions name themselves through type_name; others get their demangled runtime
 * type.
 */
#include "util/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace corvane {

void fail_io(const std::string& what, const std::filesystem::path& path, int err) {
    throw InputOutputException(what + " " + path.string() + ": " + std::strerror(err));
}

namespace {

std::string demangle(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    std::string text = status == 0 && name ? std::string(name.get()) : std::string(type.name());
    // std::throw_with_nested wraps a foreign exception; report the type that was thrown.
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    // "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error": the prefix and
    // the closing '>' go.
    if (text.starts_with(wrapper) && text.ends_with('>')) {
        text = text.substr(wrapper.size(), text.size() - wrapper.size() - 1);
    }
    return text;
}

}  // namespace

std::string FailureInfo::short_type_name() const {
    auto pos = type_name.rfind("::");
    return pos == std::string::npos ? type_name : type_name.substr(pos + 2);
}

FailureInfo describe(const std::exception& e) {
    // A wrapper made by std::throw_with_nested derives from the thrown type, so this cast and the
    // virtual type_name see through it.
    if (const auto* own = dynamic_cast<const Exception*>(&e)) {
        return {own->type_name(), own->message()};
    }
    return {demangle(typeid(e)), std::string(e.what())};
}

std::vector<FailureInfo> failure_chain(std::exception_ptr failure) {
    std::vector<FailureInfo> chain;
    while (failure) {
        // Stays null when the exception carries no cause, which ends the loop.
        std::exception_ptr next;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            chain.push_back(describe(e));
            if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
                next = nested->nested_ptr();
            }
        } catch (...) {
            chain.push_back({"unknown exception", std::nullopt});
        }
        failure = next;
    }
    return chain;
}

}  // namespace corvane

#pragma once
// The failure kinds every layer raises. A cause travels as a nested exception
// (std::throw_with_nested), so reports can walk the whole chain.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class Exception : public std::exception {
public:
    Exception() = default;
    explicit Exception(std::string message) : message_(std::move(message)) {}

    const char* what() const noexcept override { return message_ ? message_->c_str() : ""; }
    const std::optional<std::string>& message() const noexcept { return message_; }
    // Qualified name shown in the error log, e.g. "corvane::IllegalStateException".
    virtual const char* type_name() const noexcept { return "corvane::Exception"; }

private:
    std::optional<std::string> message_;
};

#define CORVANE_EXCEPTION(Name, Base, Qualified)                                  \
    class Name : public Base {                                                     \
    public:                                                                        \
        using Base::Base;                                                          \
        const char* type_name() const noexcept override { return Qualified; }     \
    }

CORVANE_EXCEPTION(InvalidArgumentException, Exception, "corvane::InvalidArgumentException");
CORVANE_EXCEPTION(IllegalStateException, Exception, "corvane::IllegalStateException");
CORVANE_EXCEPTION(InputOutputException, Exception, "corvane::InputOutputException");
CORVANE_EXCEPTION(NullArgumentException, Exception, "corvane::NullArgumentException");
CORVANE_EXCEPTION(InterruptedException, Exception, "corvane::InterruptedException");
CORVANE_EXCEPTION(GeneralException, Exception, "corvane::GeneralException");
// JSON reading: text that is not well-formed JSON, or well-formed JSON that does not fit.
CORVANE_EXCEPTION(JsonException, Exception, "corvane::JsonException");

// Where in a text a reader stopped, 1-based; the column counts bytes.
struct TextLocation {
    std::size_t line = 0;
    std::size_t column = 0;
};

class JsonSyntaxException : public JsonException {
public:
    using JsonException::JsonException;
    JsonSyntaxException(std::string message, TextLocation location)
        : JsonException(std::move(message)), location_(location) {}
    const char* type_name() const noexcept override { return "corvane::JsonSyntaxException"; }
    // Where the text stops being JSON, when the reader knows.
    const std::optional<TextLocation>& location() const noexcept { return location_; }

private:
    std::optional<TextLocation> location_;
};

CORVANE_EXCEPTION(JsonBindingException, JsonException, "corvane::JsonBindingException");

// InputOutputException "<what> <path>: " and the system's reason for `err`.
[[noreturn]] void fail_io(const std::string& what, const std::filesystem::path& path, int err);

// One link of a failure chain, as the error report shows it.
struct FailureInfo {
    std::string type_name;  // qualified
    std::optional<std::string> message;

    // Text after the last "::".
    std::string short_type_name() const;
};

// The failure itself first, then each cause in turn.
std::vector<FailureInfo> failure_chain(std::exception_ptr failure);
FailureInfo describe(const std::exception& e);

}  // namespace corvane

#pragma once
// The rules by which the server's JSON answers are read, shared by every flow.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::lib::answer {

// Present, whatever its value (null included).
bool has(const nlohmann::json& node, std::string_view name);

// The member's value as text: a string's characters, a number written out;
// empty when the member is missing, null or not a scalar.
std::string memberText(const nlohmann::json& node, std::string_view name);

// memberText, untrimmed; IllegalStateException "Missing expected field: <name>" when blank.
std::string text(const nlohmann::json& node, std::string_view name);

// The preferred member's text when it is not blank, else text(node, fallback).
std::string firstPresentText(const nlohmann::json& node, std::string_view preferred,
                             std::string_view fallback);

// A member read as an integer: a number, truncated and saturated to the 64-bit range, or text
// holding an integer; null reads as 0. Absent member: nullopt. Anything else:
// JsonBindingException, whose message quotes at most a short excerpt of the value.
std::optional<std::int64_t> integer(const nlohmann::json& node, std::string_view name);

// Like integer(), but a value that does not read as an integer counts as absent.
std::optional<std::int64_t> integerOrNothing(const nlohmann::json& node, std::string_view name);

// Like integer(), but a present value that does not read as an integer counts as 0. For the
// lifetime of tokens a server has already handed over: an odd one must not lose them.
std::optional<std::int64_t> integerOrZero(const nlohmann::json& node, std::string_view name);

// Overwrites the text of each named member (tokens) once it has been read.
void wipeMembers(nlohmann::json& node, std::initializer_list<std::string_view> names) noexcept;

}  // namespace corvane::lib::answer

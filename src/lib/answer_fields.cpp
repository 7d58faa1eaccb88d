/*
 * Reads single members of a server's JSON answer under tolerant rules. Every reader looks its
 * member up through find, then takes it either as text through memberText or as a number through
 * readInteger. The integer readers share the same conversion and differ only in what they make of
 * null and unreadable values, so choosing among them decides whether an odd answer fails, is
 * ignored or counts as 0.
 */
#include "lib/answer_fields.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace corvane::lib::answer {
namespace {

// A node that is not an object simply has no members here, so an answer that is an array or a bare
// string reads as if everything were missing.
const nlohmann::json* find(const nlohmann::json& node, std::string_view name) {
    if (!node.is_object()) return nullptr;
    auto it = node.find(name);
    return it == node.end() ? nullptr : &*it;
}

std::optional<std::int64_t> parseInteger(std::string_view s) {
    s = text::trim(s);
    // std::from_chars accepts neither blanks nor a plus sign, so both are removed first and " +15
    // " reads as 15.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text must be consumed: "3600s" and "1.5" have no reading. Digits beyond the 64-bit
    // range have none either, whereas a JSON number that large is capped.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// nullopt when the value has no integer reading. Any number has one: the fraction is dropped
// and a number beyond the 64-bit range stops at its end, so that a server's odd way of writing
// a lifetime never fails a step the user has already approved.
std::optional<std::int64_t> readInteger(const nlohmann::json& v) {
    if (v.is_null()) return 0;
    // This test comes before is_number_integer, which is true for unsigned values too and would
    // let a large one wrap to a negative number.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(saturating::kMax) ? saturating::kMax
                                                                : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return saturating::truncate(v.get<double>());
    if (v.is_string()) return parseInteger(v.get_ref<const std::string&>());
    return std::nullopt;
}

}  // namespace

bool has(const nlohmann::json& node, std::string_view name) { return find(node, name) != nullptr; }

std::string memberText(const nlohmann::json& node, std::string_view name) {
    const nlohmann::json* v = find(node, name);
    if (v == nullptr || v->is_null() || v->is_structured()) return {};
    if (v->is_string()) return v->get<std::string>();
    // Numbers and booleans come out as their JSON spelling, such as 42 or true.
    return v->dump();
}

std::string text(const nlohmann::json& node, std::string_view name) {
    std::string value = memberText(node, name);
    if (text::is_blank(value)) {
        throw IllegalStateException("Missing expected field: " + std::string(name));
    }
    return value;
}

// When both members are blank, the exception names the fallback, not the preferred one.
std::string firstPresentText(const nlohmann::json& node, std::string_view preferred,
                             std::string_view fallback) {
    std::string value = memberText(node, preferred);
    if (!text::is_blank(value)) return value;
    return text(node, fallback);
}

std::optional<std::int64_t> integer(const nlohmann::json& node, std::string_view name) {
    const nlohmann::json* v = find(node, name);
    if (v == nullptr) return std::nullopt;
    auto value = readInteger(*v);
    if (!value) {
        throw JsonBindingException("Cannot read member \"" + std::string(name) +
                                   "\" as an integer: " + jsonio::excerpt(*v));
    }
    return value;
}

std::optional<std::int64_t> integerOrNothing(const nlohmann::json& node, std::string_view name) {
    const nlohmann::json* v = find(node, name);
    // Null is caught before readInteger, which would make it 0; here it counts as absent, unlike
    // in integer().
    if (v == nullptr || v->is_null()) return std::nullopt;
    return readInteger(*v);
}

std::optional<std::int64_t> integerOrZero(const nlohmann::json& node, std::string_view name) {
    const nlohmann::json* v = find(node, name);
    if (v == nullptr) return std::nullopt;
    // Null and unreadable values such as "soon" both give 0, so nullopt means only that the member
    // is missing.
    return readInteger(*v).value_or(0);
}

void wipeMembers(nlohmann::json& node, std::initializer_list<std::string_view> names) noexcept {
    if (!node.is_object()) return;
    for (std::string_view name : names) {
        auto it = node.find(name);
        // The wipe works on the string inside the parsed tree; copies handed out earlier by
        // memberText are not reached.
        if (it != node.end() && it->is_string()) crypto::wipe(it->get_ref<std::string&>());
    }
}

}  // namespace corvane::lib::answer

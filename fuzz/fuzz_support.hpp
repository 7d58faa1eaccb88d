#pragma once
// What every fuzz target shares: the project's own failures are the expected answer to bad
// input; anything else that escapes a reader, or a broken property, stops the run as a crash so
// that libFuzzer keeps the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <typeinfo>

#include "util/errors.hpp"

namespace corvane::fuzz {

[[noreturn]] inline void fault(std::string_view what) {
    std::fprintf(stderr, "fuzz fault: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline void check(bool holds, std::string_view property) {
    if (!holds) fault(property);
}

// Runs `read`; a failure of one of the `Allowed` kinds (or of a kind derived from one) is
// swallowed and reported as false, any other failure is a fault.
template <typename... Allowed, typename Read>
bool survives(Read&& read) {
    static_assert(sizeof...(Allowed) > 0, "name the failure kinds the reader may raise");
    try {
        read();
        return true;
    } catch (const Exception& e) {
        if ((... || (dynamic_cast<const Allowed*>(&e) != nullptr))) return false;
        fault(std::string("unexpected failure kind ") + e.type_name() + ": " + e.what());
    } catch (const std::exception& e) {
        fault(std::string("foreign exception ") + typeid(e).name() + ": " + e.what());
    } catch (...) {
        fault("unknown exception");
    }
}

// Runs `read`, which must not fail at all; `what` names the broken property when it does.
template <typename Read>
void mustSucceed(Read&& read, std::string_view what) {
    try {
        read();
    } catch (const std::exception& e) {
        fault(std::string(what) + ": " + e.what());
    } catch (...) {
        fault(what);
    }
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process's own for targets that need files, in memory where the system allows
// (/dev/shm); removed when the run ends normally.
inline const std::filesystem::path& scratchFolder() {
    struct Folder {
        std::filesystem::path path;
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder = [] {
        std::string pattern =
            std::filesystem::is_directory("/dev/shm")
                ? "/dev/shm/corvane-fuzz-XXXXXX"
                : (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) fault("cannot make a scratch folder");
        return Folder{pattern};
    }();
    return folder.path;
}

}  // namespace corvane::fuzz

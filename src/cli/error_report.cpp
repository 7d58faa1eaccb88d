#include "cli/error_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "util/errors.hpp"
#include "util/fdio.hpp"
#include "util/owner_only.hpp"
#include "util/platform.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace corvane::cli {
namespace {

std::string pad(long value, int width) {
    std::string digits = std::to_string(value);
    if (digits.size() < static_cast<std::size_t>(width)) {
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    }
    return digits;
}

// Messages carry outside text (server bodies, paths, arguments): escaped like every output.
std::string describeLine(const FailureInfo& failure) {
    return text::visible(failure.message ? failure.type_name + ": " + *failure.message
                                         : failure.type_name);
}

// A failure inside a handler itself: show what we know and keep the handler's exit code.
void reportHandlerFailure(std::exception_ptr failure) noexcept {
    try {
        std::cerr << diagnosticText(failure_chain(failure)) << std::flush;
    } catch (...) {
        std::fputs("corvane: failure while reporting an error\n", stderr);
    }
}

}  // namespace

std::string red(std::string_view text) { return "\x1b[31;1m" + std::string(text) + "\x1b[0m"; }

std::string dim(std::string_view text) { return "\x1b[2m" + std::string(text) + "\x1b[0m"; }

std::string rootMessage(const FailureInfo& failure) {
    if (!failure.message || text::is_blank(*failure.message)) return failure.short_type_name();
    return *failure.message;
}

void printError(const std::vector<FailureInfo>& chain, bool hint, std::ostream& out) {
    if (chain.empty()) return;
    std::string last = rootMessage(chain.front());
    // The colours are added after escaping, so only ours reach the terminal.
    std::string lines = red("Error: ") + text::visible(last) + "\n";
    for (auto cause = chain.begin() + 1; cause != chain.end(); ++cause) {
        // A blank cause would only print an arrow with nothing after it.
        if (!cause->message || text::is_blank(*cause->message) || *cause->message == last) {
            continue;
        }
        last = *cause->message;
        lines += red("  → ") + dim(text::visible(last)) + "\n";
    }
    if (hint) lines += dim(kErrorLogHint) + "\n";
    out << lines << std::flush;
}

void printError(std::exception_ptr failure, bool hint) {
    printError(failure_chain(failure), hint, std::cerr);
}

LocalDateTime localNow() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) throw IllegalStateException("No wall clock");
    tm local{};
    if (localtime_r(&now.tv_sec, &local) == nullptr) {
        throw IllegalStateException("Cannot convert the time to local time");
    }
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
            local.tm_min,         local.tm_sec,     now.tv_nsec};
}

std::string toIsoText(const LocalDateTime& at) {
    std::string out;
    if (at.year > 9999) {
        out = "+" + std::to_string(at.year);
    } else if (at.year < 0) {
        out = "-" + pad(-static_cast<long>(at.year), 4);
    } else {
        out = pad(at.year, 4);
    }
    out += "-" + pad(at.month, 2) + "-" + pad(at.day, 2) + "T" + pad(at.hour, 2) + ":" +
           pad(at.minute, 2);
    if (at.second == 0 && at.nano == 0) return out;
    out += ":" + pad(at.second, 2);
    if (at.nano == 0) return out;
    if (at.nano % 1000000 == 0) return out + "." + pad(at.nano / 1000000, 3);
    if (at.nano % 1000 == 0) return out + "." + pad(at.nano / 1000, 6);
    return out + "." + pad(at.nano, 9);
}

std::string diagnosticText(const std::vector<FailureInfo>& chain) {
    std::string text;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        text += (i == 0 ? "" : "Caused by: ") + describeLine(chain[i]) + "\n";
    }
    return text;
}

std::string errorLogEntry(const std::vector<FailureInfo>& chain, const LocalDateTime& at) {
    return "[" + toIsoText(at) + "]\n" + diagnosticText(chain) + "\n";
}

void appendErrorLog(const std::filesystem::path& folder, std::string_view entry) {
    // Any failure here is passed over: the user already saw the error.
    try {
        owner_only::make_folder(folder);
    } catch (const InputOutputException&) {
        return;
    }
    const std::filesystem::path log = folder / "errors.log";
    UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() >= 0) {
        (void)::fchmod(fd.get(), 0600);  // the umask may have taken bits away
    } else {
        if (errno != EEXIST) return;
        // Non-blocking, so that a FIFO in its place is passed over instead of waited on.
        fd = UniqueFd(::open(log.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        owner_only::narrow(fd.get());  // a log that an older version left open to others
    }
    (void)fdio::write_all(fd.get(), entry);
}

void logError(std::exception_ptr failure) {
    // Not knowing the home folder is no input-output failure to pass over in silence: it
    // leaves the handler, which shows it.
    const std::filesystem::path folder = platform::home_directory() / ".corvane";
    appendErrorLog(folder, errorLogEntry(failure_chain(failure), localNow()));
}

int handleParseException(std::exception_ptr error, std::string_view usage) {
    try {
        printError(error, false);
        std::cerr << usage << std::flush;
    } catch (...) {
        reportHandlerFailure(std::current_exception());
    }
    return 2;
}

int handleExecutionException(std::exception_ptr failure) {
    try {
        printError(failure, true);
        logError(failure);
    } catch (...) {
        reportHandlerFailure(std::current_exception());
    }
    return 1;
}

}  // namespace corvane::cli

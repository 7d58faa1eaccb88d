#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// Built with AddressSanitizer: its runtime reserves terabytes of address space and keeps more
// memory, so a child's memory is bounded more loosely there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

struct ProcessResult {
    std::string out;
    std::string err;
    int exit_code = -1;     // 128 + signal when killed by one
    long peak_rss_kib = 0;  // the child's peak resident memory (its own, not its children's)
};

struct ProcessOptions {
    // Added to (or, when nullopt, removed from) this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string stdin_data;
    std::optional<std::filesystem::path> cwd;
    // A cap on the child's address space, so that a test of runaway memory cannot take the
    // machine with it; allocations past it fail in the child.
    std::optional<std::size_t> address_space_limit;
    // The child's umask instead of this process's.
    std::optional<mode_t> umask;
};

// A child process with its standard streams captured; killed on destruction if still running.
class Process {
public:
    Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Reads output until `needle` shows on stdout (or stderr); false on time-out or exit.
    bool wait_for_output(const std::string& needle,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void signal(int sig);
    ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    bool pump(std::chrono::milliseconds budget);  // false when both pipes are closed

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
    long peak_rss_kib_ = 0;
};

ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Has `library` loaded into the child before everything else (LD_PRELOAD), the sanitizer runtime
// included: it only passes calls on to that runtime.
void preload(ProcessOptions& options, const std::string& library);

// Where PATH leads this process to `program`, as `command -v` says; empty when nowhere.
std::string program_on_path(const std::string& program);

// The built corvane binary.
std::string corvane_binary();
ProcessResult run_corvane(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace corvane::testing

/*
 * Runs child programs for the tests and captures what they print. The constructor forks, writes
 * the whole stdin and closes it; from then on output moves through pump(), which wait_for_output()
 * and wait() call in a loop to fill out_ and err_. A descriptor turns -1 once its pipe has closed,
 * and status_ is set once wait() has reaped the child, which tells signal() and the destructor
 * that the pid must no longer be signalled.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace corvane::testing {
namespace {

void check(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The map holds one value per name, so options.env overrides or removes what was inherited. The
// split is at the first '=': "A=b=c" becomes A with the value "b=c".
std::vector<std::string> build_env(const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of the new program, except for the dup2 copies on 0, 1
    // and 2, which lose the flag. A child still holding the write end of its own stdin would never
    // see that input end.
    check(pipe2(in_pipe, O_CLOEXEC), "pipe");
    check(pipe2(out_pipe, O_CLOEXEC), "pipe");
    check(pipe2(err_pipe, O_CLOEXEC), "pipe");

    // Built before fork(), since allocating memory between fork and exec can deadlock when other
    // threads exist. The pointers lead into env_strings and args, so neither may change before
    // execvpe.
    std::vector<std::string> env_strings = build_env(options);
    std::vector<char*> env_ptrs;
    for (auto& s : env_strings) env_ptrs.push_back(s.data());
    env_ptrs.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs;
    for (auto& s : args) arg_ptrs.push_back(s.data());
    arg_ptrs.push_back(nullptr);

    pid_ = fork();
    check(pid_, "fork");
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // A process group of its own keeps the terminal's Ctrl-C from reaching the child.
        setpgid(0, 0);
        if (options.address_space_limit) {
            const rlimit limit{*options.address_space_limit, *options.address_space_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
        }
        if (options.umask) ::umask(*options.umask);
        if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
        execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        // Reached only when exec fails. The codes 125, 126 and 127 tell apart a failed memory
        // limit, folder change and program start.
        _exit(127);
    }
    // With these write ends still open here, reading the output pipes would never report their
    // end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // Small inputs only: written whole before reading starts.
    const std::string& data = options.stdin_data;
    std::size_t done = 0;
    ::signal(SIGPIPE, SIG_IGN);
    while (done < data.size()) {
        ssize_t n = write(in_pipe[1], data.data() + done, data.size() - done);
        // A child that closed its stdin early gives EPIPE here, as SIGPIPE is ignored; the rest of
        // the input is dropped and its output can still be read.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(in_pipe[1]);
}

Process::~Process() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

// Waits up to `budget`, then does at most one read per stream. A closed stream has fd -1, which
// poll() skips.
bool Process::pump(std::chrono::milliseconds budget) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    int rc = poll(fds, 2, static_cast<int>(budget.count()));
    if (rc < 0 && errno != EINTR) check(rc, "poll");
    char buf[65536];
    int* fdp[2] = {&out_fd_, &err_fd_};
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (*fdp[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(*fdp[i], buf, sizeof buf);
        if (n > 0) {
            sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(*fdp[i]);
            *fdp[i] = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Process::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(needle) == std::string::npos && err_.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Slices of at most 100 ms keep the deadline checked; once both pipes are closed, one last
        // search decides.
        if (!pump(std::min(left, std::chrono::milliseconds(100))) && out_fd_ < 0 && err_fd_ < 0) {
            return out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos;
        }
    }
    return true;
}

void Process::signal(int sig) {
    if (!status_) kill(pid_, sig);
}

ProcessResult Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Draining goes on after the kill, so output written before it is kept.
            kill(pid_, SIGKILL);
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            timeout = std::chrono::milliseconds(0);
        }
        pump(std::chrono::milliseconds(100));
    }
    // Reaped once; a later wait() reuses the stored status. wait4 also hands over the child's
    // resource usage.
    if (!status_) {
        int st = 0;
        rusage usage{};
        wait4(pid_, &st, 0, &usage);
        status_ = st;
        peak_rss_kib_ = usage.ru_maxrss;
    }
    ProcessResult r{out_, err_, -1, peak_rss_kib_};
    if (WIFEXITED(*status_)) {
        r.exit_code = WEXITSTATUS(*status_);
    } else if (WIFSIGNALED(*status_)) {
        // A child ended by SIGKILL (9) gives 128 + 9 = 137.
        r.exit_code = 128 + WTERMSIG(*status_);
    }
    return r;
}

ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Process p(argv, options);
    return p.wait();
}

void preload(ProcessOptions& options, const std::string& library) {
    options.env["LD_PRELOAD"] = library;
    const char* asan = std::getenv("ASAN_OPTIONS");
    // AddressSanitizer stops at startup when its runtime is not the first library loaded, which a
    // preloaded one prevents; this option turns that check off. Options already in this process's
    // environment stay in front.
    options.env["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
}

std::string program_on_path(const std::string& program) {
    // The name travels as $0 and not inside the script text, so the shell does not interpret
    // special characters in it.
    const std::string out = run({"sh", "-c", "command -v \"$0\"", program}).out;
    return out.substr(0, out.find('\n'));
}

std::string corvane_binary() { return CORVANE_BINARY; }

ProcessResult run_corvane(const std::vector<std::string>& args, const ProcessOptions& options) {
    std::vector<std::string> argv{corvane_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
}

}  // namespace corvane::testing

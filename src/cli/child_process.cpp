/*
 * Runs a program with posix_spawnp and returns its merged output and exit code. runMergingOutput
 * sets up a pipe, describes the child's descriptors through FileActions, starts the child, reads
 * to the end of the output and only then waits. That order matters: a child that fills the pipe
 * blocks until someone reads, so waiting first could hang both sides. When the child is to run in
 * another folder, findFromHere settles a bare program name beforehand.
 */
#include "cli/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "util/errors.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

// Owns the list of actions the child performs before the program starts. It cannot be copied,
// because two owners would destroy the same list twice.
class FileActions {
  public:
    FileActions() {
        // If this throws, the destructor does not run, so a list that was never set up is not
        // destroyed.
        if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) fail(rc);
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

    // The posix_spawn functions return their error number instead of setting errno, so each result
    // has to pass through here.
    static void check(int rc) {
        if (rc != 0) fail(rc);
    }

  private:
    [[noreturn]] static void fail(int rc) {
        throw InputOutputException(std::string("Cannot prepare process: ") + std::strerror(rc));
    }
    posix_spawn_file_actions_t actions_;
};

// Where a PATH search from this process's own folder finds `program`: the child searches only
// after it has changed folder, where a relative entry (".", "bin", an empty one) would mean that
// other folder. Absolute; empty when nothing on PATH can be run.
std::string findFromHere(const std::string& program) {
    // An unset PATH falls back to the two standard folders. A PATH that is set but empty is
    // different: it yields one empty entry, which means the current folder.
    const char* path = std::getenv("PATH");
    const std::string_view entries = path != nullptr ? path : "/bin:/usr/bin";
    for (std::size_t start = 0;;) {
        const std::size_t end = entries.find(':', start);
        // With "bin::/usr/bin" the entries are "bin", an empty one and "/usr/bin". For the last
        // one end is npos, and substr cuts the oversized length down to what is left.
        const std::string_view entry = entries.substr(start, end - start);
        const fs::path candidate = fs::path(entry.empty() ? "." : entry) / program;
        struct stat st {};
        std::error_code ec;
        // Folders can pass the X_OK test as well, so the regular file test is needed to skip a
        // folder that bears the program's name.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            const fs::path found = fs::absolute(candidate, ec);
            if (!ec) return found.string();
        }
        if (end == std::string_view::npos) return {};
        start = end + 1;
    }
}

}  // namespace

ChildResult runMergingOutput(const std::vector<std::string>& argv, int workingFolder) {
    if (argv.empty()) throw InvalidArgumentException("No program to run");
    const std::string& program = argv.front();

    int fds[2];
    // Close-on-exec keeps the pipe's original descriptors out of the started program. A leftover
    // write end there could delay the end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw InputOutputException("Cannot run program \"" + program +
                                   "\": " + std::strerror(errno));
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    // dup2 clears close-on-exec on the copies; the pipe's own descriptors close in the child.
    FileActions actions;
    FileActions::check(
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    FileActions::check(
        posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO));
    FileActions::check(
        posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO));
    std::string found = program;
    if (workingFolder >= 0) {
        FileActions::check(posix_spawn_file_actions_addfchdir_np(actions.get(), workingFolder));
        // A name with a slash is not searched for, so a relative one is taken from the working
        // folder. A bare name becomes an absolute path here, which the change of folder cannot
        // affect.
        if (program.find('/') == std::string::npos) found = findFromHere(program);
        if (found.empty()) {
            throw InputOutputException("Cannot run program \"" + program +
                                       "\": " + std::strerror(ENOENT));
        }
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // These pointers lead into argv's own strings, so argv must stay unchanged until the spawn.
    // The child still sees the name as the caller gave it, even when found holds a full path.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = posix_spawnp(&pid, found.c_str(), actions.get(), nullptr, args.data(), environ);
        rc != 0) {
        throw InputOutputException("Cannot run program \"" + program + "\": " + std::strerror(rc));
    }
    // Only the child may hold the write end, or the read below would never see the end.
    (void)writeEnd.close();

    ChildResult result;
    char buffer[4096];
    int readError = 0;
    for (;;) {
        // The end arrives only when every holder of the write end has closed it, including any
        // process the program itself started and left running with the same output.
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Kept for later instead of thrown, so that the child is still waited for and does not
            // remain as a zombie.
            readError = errno;
            break;
        }
    }
    (void)readEnd.close();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw InputOutputException("Cannot wait for \"" + program +
                                       "\": " + std::strerror(errno));
        }
    }
    if (readError != 0) {
        throw InputOutputException("Cannot read the output of \"" + program +
                                   "\": " + std::strerror(readError));
    }
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitCode = 128 + WTERMSIG(status);
    }
    return result;
}

}  // namespace corvane::cli

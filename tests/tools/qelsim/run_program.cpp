// Running a program with pipes on both outputs.
#include "run_program.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts child programs with the caller's environment and turns the way they end into an exit
// code. runProgram drains both output pipes to end of file before it reaps the child, while
// RunningProgram sends standard output to a file and lets the child run on. Reaping goes through
// exitCodeOf, once per child, so stop and wait clear pid_ afterwards.
extern char **environ;

namespace koru::test {

namespace {

// The pointers refer into the caller's strings, which must outlive the spawn call. Program
// "/bin/ls" with {"-l"} gives {"/bin/ls", "-l", nullptr}.
std::vector<char *> argvOf(const std::string &program, const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int exitCodeOf(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that calls exit(3) gives 3; one ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ProgramResult runProgram(const std::string &program, const std::vector<std::string> &arguments)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    auto argv = argvOf(program, arguments);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, the pipes never reach end of file and the loop below
    // would not finish.
    close(out[1]);
    close(err[1]);
    ProgramResult result;
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        return result;
    }
    // Both pipes are watched together: reading one to its end first could block forever once the
    // child fills the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors and zeroes their revents, so the other pipe can
                // be drained alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    result.exitCode = exitCodeOf(pid);
    return result;
}

RunningProgram::RunningProgram(const std::string &program, const std::vector<std::string> &arguments,
                               const std::string &outFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto argv = argvOf(program, arguments);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

RunningProgram::~RunningProgram()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        exitCodeOf(pid_);
    }
}

int RunningProgram::stop(int signal)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, signal);
    const int code = exitCodeOf(pid_);
    // A reaped pid may be reused, and the destructor would otherwise kill a stranger.
    pid_ = -1;
    return code;
}

int RunningProgram::wait()
{
    if (pid_ <= 0)
        return -1;
    const int code = exitCodeOf(pid_);
    pid_ = -1;
    return code;
}

} // namespace koru::test

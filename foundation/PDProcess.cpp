/*
 * Starts a program with its output and error streams on two pipes, drains both until they close,
 * then collects the exit status. Standard output ends up in memory or, when a path is given, in a
 * newly created file; standard error stays in memory. Memory capture cuts off at the limit and
 * lets the program go on, while file output past the limit kills it. Failures are not thrown but
 * recorded in the result, which failureDescription turns into one text.
 */
#include "foundation/PDProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Strips line ends and spaces from the end only, so that a program's message can close a sentence.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

// The order of the tests matters: a program stopped for too much output was ended by SIGKILL and
// would otherwise be described as "killed by signal 9". Exit status 2 with "no such file\n" on
// standard error gives "exit status 2: no such file".
std::string PDProcessResult::failureDescription() const
{
    if (!started)
        return error;
    if (outputLimitExceeded)
        return "its output passed the limit of the most it may write";
    if (!error.empty())
        return error;
    std::string text = signal != 0 ? "killed by signal " + std::to_string(signal)
                                   : "exit status " + std::to_string(exitStatus);
    std::string said = trimmed(standardError);
    if (!said.empty())
        text += ": " + said;
    return text;
}

PDProcessResult PDProcess::run(const std::string& program, const std::vector<std::string>& arguments,
                               const PDProcessOptions& options)
{
    PDProcessResult result;
    const std::size_t outputLimit = options.outputLimit;
    const std::string& workingDirectory = options.workingDirectory;
    int outputFile = -1;
    if (!options.outputPath.empty()) {
        // O_EXCL makes an existing file an error instead of overwriting it. O_CLOEXEC keeps the
        // descriptor out of the child, since this process does the writing.
        outputFile = ::open(options.outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (outputFile < 0) {
            result.error = "cannot create " + options.outputPath + ": " + std::strerror(errno);
            return result;
        }
    }
    std::size_t written = 0;
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the new program; it gets just the
    // duplicates made on descriptors 1 and 2 below.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        result.error = "cannot run " + program + ": " + std::strerror(errno);
        if (outputFile >= 0)
            ::close(outputFile);
        return result;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        result.error = "cannot run " + program + ": " + std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        if (outputFile >= 0)
            ::close(outputFile);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The change of directory happens in the child before the program is executed, so this process
    // keeps its own directory.
    if (!workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());

    std::vector<char*> argv;
    // By convention the first argument is the program itself. The pointers borrow from program and
    // arguments, which outlive the call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The write ends are closed next in this process. If they stayed open, the reads below would
    // never see the end of the streams.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        // posix_spawn returns its error number, so the text is made from that and not from errno.
        result.error = "cannot run " + program + ": " + std::strerror(spawned);
        ::close(out[0]);
        ::close(err[0]);
        if (outputFile >= 0)
            ::close(outputFile);
        return result;
    }
    result.started = true;

    // Both pipes are watched together: a child blocked on a full error pipe would hang if only its
    // output were being read.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[8192];
            ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the slot can stay and the index still
                // matches sinks.
                fds[i].fd = -1;
                --open;
                continue;
            }
            if (i == 0 && outputFile >= 0) {
                if (result.outputLimitExceeded)
                    continue;
                // Counted before writing, so the chunk that crosses the limit is not written at
                // all. With a limit of 10000 and two chunks of 8192, the first is written, the
                // second makes 16384, and the program is killed.
                written += static_cast<std::size_t>(got);
                bool kept = written <= outputLimit;
                for (ssize_t done = 0; kept && done < got;) {
                    ssize_t n = ::write(outputFile, chunk + done, static_cast<std::size_t>(got - done));
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        kept = false;
                    else
                        done += n;
                }
                if (!kept) {
                    result.outputLimitExceeded = written > outputLimit;
                    if (!result.outputLimitExceeded)
                        result.error = "cannot write " + options.outputPath + ": " + std::strerror(errno);
                    ::kill(pid, SIGKILL);
                }
                continue;
            }
            std::string& sink = *sinks[i];
            // Beyond the limit the data is still read but dropped, so the program does not block
            // on a full pipe.
            if (sink.size() < outputLimit)
                sink.append(chunk, std::min(static_cast<std::size_t>(got), outputLimit - sink.size()));
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0)
            ::close(fd.fd);

    int status = 0;
    // Reaps the child, which would otherwise remain as a zombie; an interrupted wait is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Closing can report a write error that had been delayed; an earlier error text is kept.
    if (outputFile >= 0 && ::close(outputFile) != 0 && result.error.empty())
        result.error = "cannot write " + options.outputPath + ": " + std::strerror(errno);
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

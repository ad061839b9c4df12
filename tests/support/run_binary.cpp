/*
 * Runs a program as a forked child under conditions a test picks: pipes on its standard streams,
 * reset signal dispositions, resource limits, pruned descriptors, a dropped user with optional
 * ambient capabilities, and an edited environment. The parent then feeds standard input and drains
 * both outputs in one poll loop, while polling a trigger callback and catching stops. After that
 * it waits for the child within the same deadline and decodes the exit code or the killing signal.
 * run_binary only fills run_options_t for run_binary_with, and run_as runs a callback as another
 * user in a forked child.
 */
#include "tests/support/run_binary.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// Wall-clock seconds with microsecond resolution; the deadline and both wait loops measure against
// it.
static double now_seconds()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// Marks fd -1 after closing, so a second call does nothing and the loops can test fd >= 0 to see
// which streams are still live.
static void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

run_result_t run_binary(const std::string &path, const std::vector<std::string> &args,
                        const std::string &stdin_text, const std::string &cwd, double timeout_seconds)
{
    run_options_t options;
    options.stdin_text = stdin_text;
    options.cwd = cwd;
    options.timeout_seconds = timeout_seconds;
    return run_binary_with(path, args, options);
}

run_result_t run_binary_with(const std::string &path, const std::vector<std::string> &args,
                             const run_options_t &options)
{
    const std::string &stdin_text = options.stdin_text;
    const std::string &cwd = options.cwd;
    const double timeout_seconds = options.timeout_seconds;
    // Fields in declaration order; this value, with status -1, is returned unchanged when a pipe
    // or the fork fails.
    run_result_t result{-1, 0, false, std::string(), std::string(), false, 0};
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the raw pipe ends out of the exec'd program; the dup2 copies on 0, 1 and
    // 2 lack the flag and survive.
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]), close(in_pipe[1]);
        return result;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]), close(in_pipe[1]), close(out_pipe[0]), close(out_pipe[1]);
        return result;
    }

    // Built before the fork: the child may only call async-signal-safe code.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    // The caller's environment, an entry of options.env replacing the one
    // of the same name.
    std::vector<std::string> env_entries;
    for (char **e = environ; *e; e++) {
        const std::string entry = *e;
        // The name keeps its '=', so "HOME=" is not matched by an extra "HOME_DIR=x". An entry
        // without '=' gives npos + 1 == 0, an empty name that any extra entry matches.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string &extra : options.env)
            replaced = replaced || extra.compare(0, name.size(), name) == 0;
        if (!replaced)
            env_entries.push_back(entry);
    }
    env_entries.insert(env_entries.end(), options.env.begin(), options.env.end());
    std::vector<char *> envp;
    // envp points into env_entries' buffers, so env_entries must stay unchanged until execve.
    for (std::string &entry : env_entries)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    // Sorted, so the descriptors between them can be closed by range.
    std::vector<int> kept = options.inherit_fds;
    std::sort(kept.begin(), kept.end());

    const pid_t pid = fork();
    if (pid == 0) {
        // The child starts with every signal at its default, whatever the
        // test runner set for itself, and leaves no core dump behind.
        for (int sig = 1; sig < 32; sig++)
            if (sig != SIGKILL && sig != SIGSTOP)
                signal(sig, SIG_DFL);
        // Applied after the reset so it wins; an ignored disposition survives execve, while a
        // handler does not.
        for (int sig : options.ignored_signals)
            signal(sig, SIG_IGN);
        const rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        sigset_t none;
        sigemptyset(&none);
        // The blocked mask is also inherited across exec, so it is emptied.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(options.one_log ? out_pipe[1] : err_pipe[1], STDERR_FILENO);
        // Closed after dup2, so the program finds the descriptor number free instead of
        // redirected.
        if (options.close_stdin)
            close(STDIN_FILENO);
        if (options.close_stdout)
            close(STDOUT_FILENO);
        if (options.close_stderr)
            close(STDERR_FILENO);
        if (options.file_size_limit >= 0) {
            const rlimit limit = {(rlim_t)options.file_size_limit, (rlim_t)options.file_size_limit};
            // Exit codes: 125 for a failed setup step, 126 for chdir, 127 when execve fails.
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(125);
        }
        if (options.stack_limit >= 0) {
            const rlimit limit = {(rlim_t)options.stack_limit, (rlim_t)options.stack_limit};
            if (setrlimit(RLIMIT_STACK, &limit) != 0)
                _exit(125);
        }
        if (options.open_files_limit >= 0) {
            // Whatever the test runner left open would count against it.
            unsigned from = 3;
            for (int fd : kept) {
                if (fd >= (int)from) {
                    if (fd > (int)from)
                        syscall(SYS_close_range, from, (unsigned)fd - 1, 0);
                    from = (unsigned)fd + 1;
                }
            }
            syscall(SYS_close_range, from, ~0U, 0);
            const rlimit limit = {(rlim_t)options.open_files_limit, (rlim_t)options.open_files_limit};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(125);
        }
        // Clearing FD_CLOEXEC lets each inherited descriptor survive execve; an invalid number
        // makes the child exit 125.
        for (int fd : options.inherit_fds)
            if (fcntl(fd, F_SETFD, 0) != 0)
                _exit(125);
        // Order matters. Groups and gid must change while still privileged, before setuid.
        // KEEPCAPS must be set before setuid, or the uid change empties the permitted set.
        if ((options.uid >= 0 || options.gid >= 0) && setgroups(0, nullptr) != 0)
            _exit(125);
        if (!options.caps.empty() && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
            _exit(125);
        if (options.gid >= 0 && setgid((gid_t)options.gid) != 0)
            _exit(125);
        if (options.uid >= 0 && setuid((uid_t)options.uid) != 0)
            _exit(125);
        if (!options.caps.empty()) {
            // Kept through the exec only as ambient capabilities, which
            // must first be permitted and inheritable.
            __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2] = {};
            for (int cap : options.caps) {
                // cap / 32 picks the 32-bit word: cap 33 sets bit 1 of data[1]. Only two words
                // exist, so caps must be below 64.
                const unsigned bit = 1u << (cap % 32);
                data[cap / 32].effective |= bit;
                data[cap / 32].permitted |= bit;
                data[cap / 32].inheritable |= bit;
            }
            if (syscall(SYS_capset, &head, data) != 0)
                _exit(125);
            for (int cap : options.caps)
                if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
                    _exit(125);
        }
        // Done after the uid drop, so the new user must be able to enter cwd.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // Once the parent holds no write ends, a read on out or err returns EOF when every holder in
    // the child closes its copy.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
    if (pid < 0) {
        close_fd(in_fd), close_fd(out_fd), close_fd(err_fd);
        return result;
    }

    // A child that stops reading must not get SIGPIPE'd into the parent.
    struct sigaction ignore_pipe{}, old_pipe{};
    ignore_pipe.sa_handler = SIG_IGN;
    // Without this, writing to a child that closed stdin would kill the test process. Now write
    // fails with EPIPE and feeding stops; the old action comes back at the end.
    sigaction(SIGPIPE, &ignore_pipe, &old_pipe);

    // With no reader left, the child's writes to stdout fail with EPIPE or raise SIGPIPE.
    if (options.stdout_unread)
        close_fd(out_fd);
    size_t written = 0;
    // Empty input closes stdin at once, so the child sees EOF. Otherwise non-blocking writes let
    // feeding interleave with draining, so a full pipe in either direction cannot block the loop.
    if (stdin_text.empty())
        close_fd(in_fd);
    else
        fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);

    const double deadline = now_seconds() + timeout_seconds;
    bool triggered = false;
    // Polled until it first returns true; the signal, when nonzero, is sent at most once.
    const auto poll_trigger = [&]() {
        if (!triggered && options.trigger && options.trigger(pid)) {
            triggered = true;
            if (options.signal) {
                kill(pid, options.signal);
                result.signal_sent = true;
            }
        }
    };
    // With on_stop, the child is watched for stops; it may end meanwhile.
    int wait_status = 0;
    bool reaped = false;
    const auto poll_stop = [&]() {
        if (!options.on_stop || reaped)
            return;
        int status = 0;
        // WUNTRACED reports a stop without blocking. If the child has exited instead, this call
        // reaped it, so its status is kept here and reaped skips every later wait.
        const pid_t seen = waitpid(pid, &status, WNOHANG | WUNTRACED);
        if (seen == pid && WIFSTOPPED(status)) {
            result.stops++;
            options.on_stop(pid);
            kill(pid, SIGCONT);
        } else if (seen == pid) {
            wait_status = status;
            reaped = true;
        }
    };
    const bool polling = options.trigger || options.on_stop;
    // Ends once both output pipes are closed; stdin still being fed does not keep it running.
    while (out_fd >= 0 || err_fd >= 0) {
        poll_trigger();
        poll_stop();
        pollfd fds[3];
        int nfds = 0;
        if (out_fd >= 0)
            fds[nfds++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            fds[nfds++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0)
            fds[nfds++] = {in_fd, POLLOUT, 0};
        const double left = deadline - now_seconds();
        if (left <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        const bool waiting = options.on_stop ? !reaped : options.trigger && !triggered;
        // While a callback still needs checking, poll waits 2 ms. Otherwise it waits out the
        // deadline plus 1 ms: 1.5 s left gives 1501 ms.
        const int wait_ms = polling && waiting ? 2 : static_cast<int>(left * 1000) + 1;
        const int ready = poll(fds, nfds, wait_ms);
        // On EINTR, ready is -1, so the scan below is skipped and the loop retries.
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < nfds && ready > 0; i++) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in_fd) {
                // Partial writes advance written; EAGAIN or EINTR keeps in_fd for the next round,
                // and any other error, such as EPIPE, stops feeding.
                const ssize_t n = write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
                if (n > 0)
                    written += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    close_fd(in_fd);
                else if (written == stdin_text.size())
                    close_fd(in_fd);
                continue;
            }
            char buffer[4096];
            // A hangup reads 0 and closes that stream; the other stream keeps being drained.
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            const bool is_out = fds[i].fd == out_fd;
            if (n > 0)
                (is_out ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                close_fd(is_out ? out_fd : err_fd);
        }
    }
    close_fd(in_fd), close_fd(out_fd), close_fd(err_fd);

    // The pipes may close before the child ends; keep to the time limit.
    for (;;) {
        if (reaped)
            break;
        // After a timeout SIGKILL is already sent, so the wait blocks and ignores stops. Otherwise
        // WNOHANG with a 1 ms sleep keeps the trigger and the deadline checked.
        const int stops = options.on_stop && !result.timed_out ? WUNTRACED : 0;
        const pid_t done = waitpid(pid, &wait_status, (result.timed_out ? 0 : WNOHANG) | stops);
        if (done == pid && WIFSTOPPED(wait_status)) {
            result.stops++;
            options.on_stop(pid);
            kill(pid, SIGCONT);
            continue;
        }
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        if (done == 0) {
            poll_trigger();
            if (now_seconds() >= deadline) {
                result.timed_out = true;
                kill(pid, SIGKILL);
            } else {
                usleep(1000);
            }
        }
    }
    sigaction(SIGPIPE, &old_pipe, nullptr);
    // status stays -1 when a signal killed the child, and term_signal stays 0 when it exited.
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        result.term_signal = WTERMSIG(wait_status);
    return result;
}

int run_as(int uid, int gid, const std::function<int()> &action)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // 255 marks a failed switch of identity, so an action returning 255, or -1 masked to 255,
        // is also reported as -1.
        if (setgroups(0, nullptr) != 0 || setgid((gid_t)gid) != 0 || setuid((uid_t)uid) != 0)
            _exit(255);
        // _exit skips exit handlers and stdio flushing, so buffers copied from the parent are not
        // written twice.
        _exit(action() & 0xff);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

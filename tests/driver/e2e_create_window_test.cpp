// End-to-end: the hidden file the volume is written into, where the file
// system makes no unnamed files, is never left beside the output: not by a
// stop signal that comes while it is being made, before the signal guard
// knows it, and, where its removal is refused at a failed close, the run
// names it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/driver/e2e_replace_util.h"

namespace {

class E2eCreateWindow : public E2eReplace {};

// The names in after that are not in before.
std::vector<std::string> added(const std::set<std::string> &before, const std::set<std::string> &after)
{
    std::vector<std::string> names;
    for (const std::string &name : after)
        if (!before.count(name))
            names.push_back(name);
    return names;
}

// A hidden name beside out.mrc: .out.mrc.part-PID-HEX.
bool hidden_name(const std::string &name)
{
    const std::string start = ".out.mrc.part-";
    const size_t dash = name.find('-', start.size());
    return name.rfind(start, 0) == 0 && dash != std::string::npos && dash > start.size() &&
           name.find_first_not_of("0123456789", start.size()) == dash && dash + 1 < name.size() &&
           name.find_first_not_of("0123456789abcdef", dash + 1) == std::string::npos;
}

// The run stops itself at the first change of mode, which comes after the
// hidden file is made and before the create returns; a stop signal sent
// then is held until the guard knows the file, which it then removes, and
// the run ends by that signal with the directory as it was.
TEST_F(E2eCreateWindow, StopSignalWhileTheHiddenFileIsMade)
{
    // Every signal from outside whose default action ends the process.
    const struct {
        const char *name;
        int sig;
    } signals[] = {{"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},     {"SIGQUIT", SIGQUIT},
                   {"SIGUSR1", SIGUSR1},     {"SIGUSR2", SIGUSR2},   {"SIGALRM", SIGALRM},
                   {"SIGTERM", SIGTERM},     {"SIGSTKFLT", SIGSTKFLT}, {"SIGXCPU", SIGXCPU},
                   {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},   {"SIGIO", SIGIO},
                   {"SIGPWR", SIGPWR},       {"SIGRTMIN", SIGRTMIN}, {"SIGRTMAX", SIGRTMAX}};
    int n = 0;
    for (const bool exists : {true, false}) {
        for (const auto &s : signals) {
            const std::string what = std::string(s.name) + (exists ? ", replacing" : ", new output");
            const std::string where = subdir("window-" + std::to_string(n++));
            const std::string out = where + "/out.mrc";
            if (exists)
                make_output(out);
            const ino_t old_inode = inode_of(out);
            const std::set<std::string> names = e2e_listing(where);
            std::vector<std::string> at_stop;
            run_options_t options;
            options.env = e2e_fail_env("tmpfile,stop=fchmod");
            options.on_stop = [&](int pid) {
                at_stop = added(names, e2e_listing(where));
                kill(pid, s.sig);
            };
            const run_result_t r = run_binary_with(KYVANE_BINARY, args(out), options);
            ASSERT_EQ(r.stops, 1) << what << ": no stop at the mode's change\n" << r.err;
            // The stop lies inside the window: the hidden file exists.
            ASSERT_EQ(at_stop.size(), 1u) << what;
            EXPECT_TRUE(hidden_name(at_stop[0])) << what << ": " << at_stop[0];
            EXPECT_EQ(r.term_signal, s.sig) << what << ", status " << r.status << "\n" << r.err;
            EXPECT_EQ(r.out.find(kInfoBlock), std::string::npos) << what;
            EXPECT_EQ(e2e_listing(where), names) << what;
            if (exists) {
                EXPECT_EQ(read_whole_file(out), old_bytes) << what;
                EXPECT_EQ(inode_of(out), old_inode) << what;
            }
        }
    }
}

// The header cannot be written at the close, and the file the volume was
// written into cannot be taken away either: the run fails with the write's
// reason, then says that the volume was not put in place because of the
// header and names the file that stays. The previous output keeps its
// bytes and inode; a new output's name stays free.
TEST_F(E2eCreateWindow, HeaderAndRemovalFailAtTheClose)
{
    const struct {
        const char *what;
        const char *fail;
        bool exists;
        bool stays;  // a hidden file stays beside the output
    } cases[] = {
        {"named file, removal refused, replacing", "tmpfile,header,unlink", true, true},
        {"named file, removal refused, new output", "tmpfile,header,unlink", false, true},
        {"named file, replacing", "tmpfile,header", true, false},
        {"unnamed file, removal refused, replacing", "header,unlink", true, false},
        {"unnamed file, removal refused, new output", "header,unlink", false, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string where = subdir("close-" + std::to_string(n++));
        const std::string out = where + "/out.mrc";
        if (c.exists)
            make_output(out);
        const ino_t old_inode = inode_of(out);
        const std::set<std::string> names = e2e_listing(where);
        run_options_t options;
        options.env = e2e_fail_env(c.fail);
        const run_result_t r = run_binary_with(KYVANE_BINARY, args(out), options);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.term_signal, 0) << c.what;
        EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << c.what;
        const std::vector<std::string> left = added(names, e2e_listing(where));
        ASSERT_EQ(left.size(), c.stays ? 1u : 0u) << c.what << "\n" << r.err;
        std::string detail = "its header could not be written";
        if (c.stays) {
            EXPECT_TRUE(hidden_name(left[0])) << left[0];
            detail += "; the unfinished file " + left[0] +
                      " beside it, which could not be removed (Operation not permitted), stays";
        }
        EXPECT_EQ(r.err, out + ": Cannot write image.\n" + out + ": Input/output error.\n" + out +
                             ": the volume was computed but could not be put in place: " + detail + ".\n")
            << c.what;
        if (c.exists) {
            EXPECT_EQ(read_whole_file(out), old_bytes) << c.what;
            EXPECT_EQ(inode_of(out), old_inode) << c.what;
        } else {
            EXPECT_EQ(inode_of(out), 0u) << c.what;
        }
    }
}

}  // namespace

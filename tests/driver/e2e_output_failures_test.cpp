// End-to-end tests of how the output road fails and is interrupted: every
// refusal at the set-up names its reason; a failure of the last steps (the
// data's or the directory's sync, the header, the close, the copy into the
// old file, a refused rename or removal) keeps the previous output byte for
// byte and says what was lost; a signal while the volume is placed waits
// until it is placed, and one while it is written under a hidden name, or
// while that name is made, takes the hidden file with it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/driver/e2e_output_fixture.h"

namespace {

class E2eOutputFailures : public E2eOutput {};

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

// A refusal of the create says the system's reason beside its error line.
// (The refusals of a volume the file system has no room for are among the
// room's cases.)
TEST_F(E2eOutputFailures, CreateRefusalsSayWhy)
{
    const std::string closed = subdir("closed", 0755);
    const struct {
        const char *what;
        std::string where;  // directory of the output, under the scratch directory
        bool as_user;       // run as an ordinary user
        const char *fail;   // the shim's modes
        const char *reason;
    } cases[] = {
        {"missing directory", "no/such", false, "", "No such file or directory.\n"},
        {"directory the user may not write", "closed", true, "", "Permission denied.\n"},
    };
    for (const auto &c : cases) {
        const std::string where = dir.file(c.where);
        const std::string out = where + "/out.mrc";
        run_options_t options;
        if (c.as_user)
            options.uid = options.gid = kNobody;
        const run_result_t r = run(out, c.fail, options);
        expect_refused(r, out, c.reason, c.what);
        std::error_code ec;
        if (std::filesystem::exists(where, ec)) {
            EXPECT_TRUE(e2e_listing(where).empty()) << c.what;
        }
    }
}

// A name given but not synced to its directory is lost at a power cut: a
// directory sync that fails fails the run, new output or replacement,
// through the unnamed and the named file alike.
TEST_F(E2eOutputFailures, DirectorySyncFails)
{
    for (const std::string named : {"", "tmpfile,"}) {
        for (const bool exists : {false, true}) {
            const std::string what = std::string(exists ? "replacement" : "new output") +
                                     (named.empty() ? ", unnamed file" : ", named file");
            const std::string where = subdir("dirsync-" + std::to_string(exists) + std::to_string(named.size()));
            const std::string out = where + "/out.mrc";
            if (exists)
                make_output(out);
            const run_result_t r = run(out, named + "dirsync");
            EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
            EXPECT_EQ(r.term_signal, 0) << what;
            // The name holds the volume already: said as it is, never as a
            // volume that could not be put in place.
            EXPECT_EQ(r.err.find(kNotPlaced), std::string::npos) << what << "\n" << r.err;
            EXPECT_NE(r.err.find(exists ? out + ": the volume replaced the previous output, but the directory could not be written to the disk (Input/output error)"
                                        : out + ": the volume was given its name, but the directory could not be written to the disk (Input/output error)"),
                      std::string::npos)
                << what << "\n" << r.err;
            EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << what;
            const std::set<std::string> listing = e2e_listing(where);
            EXPECT_TRUE(listing.empty() || listing == std::set<std::string>{"out.mrc"}) << what;
        }
    }
}

// The last steps of the close fail (data not on the disk, header not
// written, file not closed): the previous output stays byte for byte and
// nothing is left beside it, with the unnamed file and with the named one
// the program falls back to.
TEST_F(E2eOutputFailures, FailuresAtTheClose)
{
    const struct {
        const char *fail;
        const char *message;
    } cases[] = {
        {"fsync", ": Cannot write image.\n"},
        {"header", ": Cannot write image.\n"},
        {"close", ": Cannot close image.\n"},
        {"flush", ": Cannot write image.\n"},
    };
    const struct {
        const char *what;
        std::string fail;
    } rounds[] = {{"unnamed file", ""}, {"named hidden file", "tmpfile,"}};
    const std::string where = subdir("close");
    const std::string out = where + "/out.mrc";
    make_output(out);
    const std::set<std::string> names = e2e_listing(where);
    for (const auto &round : rounds) {
        for (const auto &c : cases) {
            const std::string what = std::string(c.fail) + ", " + round.what;
            run_options_t options;
            options.env = e2e_fail_env(round.fail + c.fail);
            const run_result_t r = run_binary_with(KYVANE_BINARY, args(out), options);
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.term_signal, 0) << what;
            EXPECT_NE(r.err.find(out + c.message), std::string::npos) << what << "\n" << r.err;
            EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << what;
            EXPECT_EQ(read_whole_file(out), old_bytes) << what;
            EXPECT_EQ(e2e_listing(where), names) << what;
        }
    }
}

// A failed write at the close says what was lost: the volume's last bytes,
// still in the stream's buffer when the header is due (a volume whose size
// leaves a partial buffer), or the header itself. The old output stays.
TEST_F(E2eOutputFailures, CloseFailureSaysWhatWasLost)
{
    const std::string out = dir.file("out.mrc");
    make_output(out);
    const struct {
        const char *what;
        const char *fail;
        std::vector<std::string> extra;
        const char *lost;
    } cases[] = {
        {"last bytes lost", "tail=ENOSPC", {"-x", "50", "-z", "62"}, "the volume's last data could not be written"},
        {"header lost", "header", {}, "its header could not be written"},
    };
    for (const auto &c : cases) {
        const run_result_t r = run(out, c.fail, {}, c.extra);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(out + ": Cannot write image.\n"), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(out + ": " + kNotPlaced + ": " + c.lost + ".\n"), std::string::npos)
            << c.what << "\n" << r.err;
        EXPECT_EQ(read_whole_file(out), old_bytes) << c.what;
    }
}

// A rename the system refuses leaves nothing beside the output, on the
// unnamed and the named road alike; where the removal is refused too, the
// run says so, and what stays holds no data once the volume is in place.
TEST_F(E2eOutputFailures, RefusedRenameLeavesNothingBeside)
{
    const struct {
        const char *what;
        bool exists;
        const char *fail;
        int status;
        bool left;  // the removal is refused: a file stays beside, named in the log
    } cases[] = {
        {"replacement, unnamed file", true, "rename", 0, false},
        {"replacement, named file", true, "tmpfile,rename", 0, false},
        {"replacement, named file, removal refused", true, "tmpfile,rename,unlink", 0, true},
        {"replacement, unnamed file, removal refused", true, "rename,unlink", 0, true},
        {"new output, named file", false, "tmpfile,rename", 1, false},
        {"new output, named file, removal refused", false, "tmpfile,rename,unlink", 1, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string where = subdir("rename-" + std::to_string(n++));
        const std::string out = where + "/out.mrc";
        if (c.exists)
            make_output(out);
        const run_result_t r = run(out, c.fail);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        std::set<std::string> names = e2e_listing(where);
        if (c.exists) {
            expect_volume(out, c.what);
            EXPECT_EQ(names.erase("out.mrc"), 1u) << c.what;
        }
        EXPECT_EQ(names.size(), c.left ? 1u : 0u) << c.what;
        for (const std::string &name : names) {
            const std::string log = r.out + r.err;
            EXPECT_NE(log.find(name + " beside it, which could not be removed (Operation not permitted)"), std::string::npos)
                << c.what << ": " << name << " not named\n" << log;
            if (c.status == 0) {
                EXPECT_EQ(std::filesystem::file_size(where + "/" + name), 0u) << c.what;
            }
        }
    }
}

// The copy into the old file fails or goes another way: a failing sync of
// the old file fails the run and says so; a copy the kernel cannot make
// between two file systems goes through a buffer.
TEST_F(E2eOutputFailures, CopyIntoTheOldFile)
{
    const std::string where = subdir("copy");
    const std::string out = where + "/out.mrc", twin = where + "/twin.mrc";
    make_output(out);
    ASSERT_EQ(link(out.c_str(), twin.c_str()), 0);
    const std::set<std::string> names = e2e_listing(where);
    const struct stat before = status(out);

    const run_result_t failed = run(out, "fsync-named");
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(failed.term_signal, 0);
    EXPECT_NE(failed.err.find(kNotPlaced), std::string::npos) << failed.err;
    EXPECT_EQ(failed.out.find(kSuccess), std::string::npos);
    EXPECT_EQ(e2e_listing(where), names);

    const run_result_t r = run(out, "copyrange");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(status(out).st_ino, before.st_ino);
    expect_volume(out, "copied through a buffer");
    expect_volume(twin, "copied through a buffer, the second name");
    EXPECT_EQ(e2e_listing(where), names);
}

// A signal that arrives while the volume is being put in place waits until
// it is placed, then ends the process as it would have: the output holds
// the whole new volume (never a mix), nothing is left beside it, and the
// signal mask is given back once the placing ends.
TEST_F(E2eOutputFailures, SignalsWhileThePlacing)
{
    const struct {
        const char *what;
        const char *fail;  // where the program stops itself
        int signal;
        bool twin;         // a second hard link: copied into the old file
    } cases[] = {
        {"between the hidden link and the rename", "stop=renameat", SIGTERM, false},
        {"before the rename of the named file", "tmpfile,stop=renameat", SIGTERM, false},
        {"during the copy into the old file", "stop=copy_file_range", SIGINT, true},
        {"at the directory's sync, after the name is given", "stop=fsync@2", SIGINT, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string where = subdir("signal-" + std::to_string(n++));
        const std::string out = where + "/out.mrc", twin = where + "/twin.mrc";
        make_output(out);
        if (c.twin) {
            ASSERT_EQ(link(out.c_str(), twin.c_str()), 0);
        }
        const std::set<std::string> names = e2e_listing(where);
        run_options_t options;
        options.env = e2e_fail_env(c.fail);
        const int sig = c.signal;
        options.on_stop = [sig](int pid) { kill(pid, sig); };
        const run_result_t r = run_binary_with(KYVANE_BINARY, args(out), options);
        EXPECT_EQ(r.stops, 1) << c.what << ": never reached " << c.fail;
        EXPECT_EQ(r.term_signal, c.signal) << c.what << ": exit status " << r.status << "\n" << r.err;
        expect_volume(out, c.what);
        if (c.twin)
            expect_volume(twin, std::string(c.what) + ", the second name");
        EXPECT_EQ(e2e_listing(where), names) << c.what;
    }
}

// The run stops itself at the first change of mode, which comes after the
// hidden file is made and before the create returns; a stop signal sent
// then is held until the guard knows the file, which it then removes, and
// the run ends by that signal with the directory as it was.
TEST_F(E2eOutputFailures, StopSignalWhileTheHiddenFileIsMade)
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
TEST_F(E2eOutputFailures, HeaderAndRemovalFailAtTheClose)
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

// Every signal whose default action ends the process ends it while the
// volume is written under a hidden name (no unnamed files here), and the
// hidden file goes with it: each stop signal of a user, a timer or a limit,
// each fault signal, the real-time ones at both ends.
class E2eOutputSignals : public E2eOutput, public ::testing::WithParamInterface<int> {};

TEST_P(E2eOutputSignals, RemoveTheHiddenFile)
{
    const int sig = GetParam();
    const std::string where = subdir("signalled");
    const std::string out = where + "/out.mrc";
    run_options_t options;
    // The sanitizers' own handlers of faults step aside for the program's.
    options.env = e2e_fail_env("tmpfile");
    const std::string own_faults = ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    options.env.back() += own_faults;
    const char *tsan = std::getenv("TSAN_OPTIONS");
    options.env.push_back(std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + own_faults);
    options.signal = sig;
    bool hidden = false;
    options.trigger = [&](int pid) {
        if (!e2e_writing_a_file(pid, where))
            return false;
        for (const std::string &name : e2e_listing(where))
            hidden = hidden || name.rfind(".out.mrc.part-", 0) == 0;
        return true;
    };
    const run_result_t r = run_binary_with(KYVANE_BINARY, args(out, kLongRun), options);
    EXPECT_TRUE(r.signal_sent) << strsignal(sig);
    EXPECT_TRUE(hidden) << strsignal(sig) << ": no hidden file while writing";
    EXPECT_EQ(r.term_signal, sig) << strsignal(sig) << ": exit status " << r.status << "\n" << r.err;
    EXPECT_EQ(e2e_listing(where), std::set<std::string>{}) << strsignal(sig);
}

INSTANTIATE_TEST_SUITE_P(EveryEndingSignal, E2eOutputSignals,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                                           SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGILL, SIGTRAP, SIGABRT,
                                           SIGBUS, SIGFPE, SIGSEGV, SIGSYS, SIGRTMIN, SIGRTMAX),
                         [](const ::testing::TestParamInfo<int> &info) {
                             const char *abbrev = sigabbrev_np(info.param);
                             return info.param == SIGRTMIN   ? std::string("RTMIN")
                                    : info.param == SIGRTMAX ? std::string("RTMAX")
                                    : abbrev                 ? std::string(abbrev)
                                                             : std::to_string(info.param);
                         });

}  // namespace

// End-to-end tests of outputs that are no plain path to a file: paths
// through the descriptor table (the volume goes into that very open file, or
// is refused for what the file is), pipes, FIFOs, terminals and sockets,
// the program's own report streams, and block devices.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/driver/e2e_output_fixture.h"

namespace {

class E2eOutputDevices : public E2eOutput {};

struct descriptor_case_t {
    const char *name;
    const char *prefix;
    bool unnamed;
    friend void PrintTo(const descriptor_case_t &row, std::ostream *os) { *os << row.name; }
};

const descriptor_case_t kDescriptorCases[] = {
    {"DevFdNamed", "/dev/fd/", false},
    {"ProcSelfFdNamed", "/proc/self/fd/", false},
    {"DevFdUnnamed", "/dev/fd/", true},
    {"ProcSelfFdUnnamed", "/proc/self/fd/", true},
    {"DevDoubleSlashFdNamed", "/dev//fd/", false},
    {"DevDotFdNamed", "/dev/./fd/", false},
    {"DoubleSlashProcSelfFdNamed", "//proc/self/fd/", false},
    {"DevDoubleSlashFdUnnamed", "/dev//fd/", true},
    {"DoubleSlashProcSelfFdUnnamed", "//proc/self/fd/", true},
};

using E2eOutputDescriptorPaths = E2eOutputTable<descriptor_case_t>;

// A path through the descriptor table names the open file the caller
// passed, named or unnamed, however the path is spelt: the volume goes into
// that very file, and no file appears under the name the kernel shows for
// it.
TEST_P(E2eOutputDescriptorPaths, DescriptorPaths)
{
    const descriptor_case_t &c = GetParam();
    const std::string what = std::string(c.prefix) + (c.unnamed ? " of an unnamed file" : " of a named file");
    const std::string where = subdir("fd");
    const std::string held = where + "/held.mrc";
    const int fd = c.unnamed ? open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644)
                             : open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && c.unnamed && errno == EOPNOTSUPP)
        GTEST_SKIP() << what << ": the file system has no unnamed files";
    ASSERT_GE(fd, 0) << what << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, old_bytes.data(), old_bytes.size()), (ssize_t)old_bytes.size());
    const std::set<std::string> names = e2e_listing(where);
    run_options_t options;
    options.inherit_fds = {fd};
    const run_result_t r = run_binary_with(KYVANE_BINARY, args(c.prefix + std::to_string(fd)), options);
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
    expect_volume("/proc/self/fd/" + std::to_string(fd), what + ", through the descriptor");
    if (!c.unnamed) {
        struct stat by_fd, by_name;
        EXPECT_TRUE(fstat(fd, &by_fd) == 0 && stat(held.c_str(), &by_name) == 0 && by_fd.st_ino == by_name.st_ino)
            << what;
        expect_volume(held, what + ", through its name");
    }
    EXPECT_EQ(e2e_listing(where), names) << what;
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eOutputDescriptorPaths, ::testing::ValuesIn(kDescriptorCases),
                         row_name<descriptor_case_t>);

// A path through the descriptor table is refused at the set-up for what the
// open file is, with its reason, and never blocks in the open: a socket, a
// FIFO or pipe whose reader has gone, a file open read-only that the user
// may not write, a file under a file-size limit below the volume (refused
// as by its name, and not cut). Nothing of the run reaches the file.
TEST_F(E2eOutputDevices, DescriptorPathsRefusedForWhatTheyHold)
{
    const std::string fifo = dir.file("fifo"), file = dir.file("held.mrc");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const std::string too_large = "the file-size limit (ulimit -f) is below the volume's size (File too large).\n";
    const std::string socket_reason =
        "a socket cannot take a volume, whose header is written last (Illegal seek).\n";
    const long long limit = 64LL * 64 * 16 * 4;  // below the volume with its header
    const struct {
        const char *what;
        std::function<int(int *peer)> open_fd;  // the descriptor passed, and one the test keeps
        bool as_user;
        long long size_limit;
        std::string reason;
    } cases[] = {
        {"socket",
         [](int *peer) {
             int pair[2];
             if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                 return -1;
             *peer = pair[1];
             return pair[0];
         },
         false, -1, socket_reason},
        {"FIFO whose reader has gone",
         [&](int *) {
             const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
             close(reader);
             return writer;
         },
         false, -1, kUnseekable},
        {"pipe whose reader has gone",
         [](int *) {
             int p[2];
             if (pipe2(p, O_CLOEXEC) != 0)
                 return -1;
             close(p[0]);
             return p[1];
         },
         false, -1, kUnseekable},
        {"file open read-only that the user may not write",
         [&](int *) { return open(file.c_str(), O_RDONLY | O_CLOEXEC); }, true, -1, "Permission denied.\n"},
        {"file under a size limit below the volume",
         [&](int *) { return open(file.c_str(), O_RDWR | O_CLOEXEC); }, false, limit, too_large},
    };
    for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        for (const auto &c : cases) {
            const std::string what = std::string(c.what) + " through " + prefix;
            write_text_file(file, old_bytes);
            ASSERT_EQ(chmod(file.c_str(), 0644), 0);
            int peer = -1;
            const int fd = c.open_fd(&peer);
            ASSERT_GE(fd, 0) << what << ": " << std::strerror(errno);
            run_options_t options;
            options.inherit_fds = {fd};
            options.timeout_seconds = 8;  // a blocked open would sit until killed
            options.file_size_limit = c.size_limit;
            if (c.as_user)
                options.uid = options.gid = kNobody;
            const std::string out = prefix + std::to_string(fd);
            const run_result_t r = run_binary_with(KYVANE_BINARY, args(out), options);
            expect_refused(r, out, c.reason, what);
            char byte;
            EXPECT_LE(peer >= 0 ? recv(peer, &byte, 1, MSG_DONTWAIT) : 0, 0) << what << ": bytes reached the peer";
            EXPECT_EQ(read_whole_file(file), old_bytes) << what << ": the file was touched";
            close(fd);
            if (peer >= 0)
                close(peer);
        }
    }
    // By its name the same limit is refused with the same words.
    run_options_t options;
    options.file_size_limit = limit;
    const run_result_t r = run_binary_with(KYVANE_BINARY, args(file), options);
    expect_refused(r, file, too_large, "by its name");
    EXPECT_EQ(read_whole_file(file), old_bytes);
}

// A pipe, a FIFO (with or without a reader) and a terminal cannot take a
// volume whose header is written last: refused at the set-up with the
// reason, never blocking in the open (the stop signals are held there).
TEST_F(E2eOutputDevices, StreamsThatCannotSeekAreRefusedAtTheSetUp)
{
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const int pty = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(pty, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(pty), 0);
    ASSERT_EQ(unlockpt(pty), 0);
    const std::string terminal = ptsname(pty);
    const struct {
        const char *what;
        std::string out;
        bool reader;  // a reader holds the FIFO open
    } cases[] = {
        {"FIFO without a reader", fifo, false},
        {"FIFO with a reader", fifo, true},
        {"standard output, a pipe", "/dev/stdout", false},
        {"terminal", terminal, false},
    };
    for (const auto &c : cases) {
        const int reader = c.reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_TRUE(!c.reader || reader >= 0) << c.what;
        run_options_t options;
        options.timeout_seconds = 8;  // a blocked open would sit until killed
        const run_result_t r = run(c.out, "", options);
        expect_refused(r, c.out, kUnseekable, c.what);
        if (reader >= 0) {
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0) << c.what << ": bytes reached the reader";
            close(reader);
        }
    }
    close(pty);
}

// The program's own standard output or error as the output would put the
// report among the voxels, and a standard stream closed at the start holds
// no file: both refused at the set-up. Whatever the outcome, a run that says
// success leaves a file every reader opens.
TEST_F(E2eOutputDevices, ReportStreamsAndClosedStreamsAsTheOutput)
{
    if (!e2e_have_mrcfile())
        GTEST_SKIP() << "python3-mrcfile is not installed";
    const std::string vol = dir.file("vol.mrc");
    const std::string cmd = std::string("exec '") + KYVANE_BINARY + "' -a '" + tlt + "' -i '" + ts + "' -f -t 2 ";
    const struct {
        const char *what;
        std::string shell;  // the command line, the output redirected by the shell
        const char *reason;
    } cases[] = {
        {"standard output, -v 1", cmd + "-o /dev/stdout > '" + vol + "'", "/dev/stdout"},
        {"standard output, -v 0", cmd + "-v 0 -o /dev/stdout > '" + vol + "'", "/dev/stdout"},
        {"standard output, -v 3", cmd + "-v 3 -o /dev/stdout > '" + vol + "'", "/dev/stdout"},
        {"standard output by its name", cmd + "-o '" + vol + "' > '" + vol + "'", nullptr},
        {"standard error", cmd + "-o /dev/stderr 2> '" + vol + "'", "/dev/stderr"},
    };
    for (const auto &c : cases) {
        const run_result_t r = run_binary("/bin/sh", {"-c", c.shell});
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        const std::string log = r.err + read_whole_file(vol);
        const std::string out = c.reason ? c.reason : vol;
        EXPECT_NE(log.find(out + ": Cannot create image.\n" + out +
                           ": it is the program's own standard output or error.\n"),
                  std::string::npos)
            << c.what << "\n" << log;
        if (r.status == 0) {
            EXPECT_TRUE(e2e_mrcfile_valid(vol)) << c.what << ": success claimed for an invalid file";
        }
    }
    run_options_t closed;
    closed.close_stdout = true;
    const run_result_t r = run_binary_with(KYVANE_BINARY, args("/dev/stdout"), closed);
    expect_refused(r, "/dev/stdout", "no file is open on that descriptor (Bad file descriptor).\n",
                   "closed standard output");
}

// A block device is on the disk before success is said: a failing sync
// fails the run.
TEST_F(E2eOutputDevices, BlockDeviceSyncedBeforeSuccess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    const std::string backing = dir.file("disk.img");
    write_text_file(backing, std::string(1 << 20, '\0'));
    const run_result_t attach = run_binary("/usr/sbin/losetup", {"--find", "--show", backing});
    if (attach.status != 0)
        GTEST_SKIP() << "no loop device: " << attach.err;
    const std::string device = attach.out.substr(0, attach.out.find('\n'));
    const run_result_t good = run(device, "");
    EXPECT_EQ(good.status, 0) << good.err;
    const run_result_t failed = run(device, "fsync");
    run_binary("/usr/sbin/losetup", {"--detach", device});
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(failed.err.find(device + ": Cannot write image.\n"), std::string::npos) << failed.err;
    EXPECT_EQ(failed.out.find(kSuccess), std::string::npos);
}

}  // namespace

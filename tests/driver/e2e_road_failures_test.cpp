// End-to-end tests of how the output road fails: every refusal at the set-up
// names its reason, what can be known before the run (no room, a file that
// cannot seek, the program's own report streams, a closed stream, no
// descriptor for the signal guard) ends it before the work, and a close
// never claims more, or less, than is true.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/driver/e2e_replace_util.h"

namespace {

class E2eRoadFailures : public E2eReplace {
protected:
    run_result_t run(const std::string &out, const std::string &fail, std::vector<std::string> extra = {},
                     run_options_t options = {})
    {
        if (!fail.empty())
            options.env = e2e_fail_env(fail);
        return run_binary_with(KYVANE_BINARY, args(out, extra), options);
    }

    // A refusal at the set-up: the error's line, then the file and reason,
    // nothing of the run after it.
    static void expect_refused(const run_result_t &r, const std::string &out, const std::string &reason,
                               const std::string &what)
    {
        EXPECT_FALSE(r.timed_out) << what;
        EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
        EXPECT_EQ(r.err, out + ": Cannot create image.\n" + out + ": " + reason) << what;
        EXPECT_EQ(r.out.find(kInfoBlock), std::string::npos) << what << ": refused after the set-up";
    }
};

// A refusal of the create says the system's reason beside its error line;
// a volume the file system cannot make room for, whether for a full disk, a
// quota or a size limit, is refused before the work and leaves nothing.
TEST_F(E2eRoadFailures, CreateRefusalsSayWhy)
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
        {"full disk", "full", false, "fallocate=ENOSPC", "No space left on device.\n"},
        {"quota", "quota", false, "fallocate=EDQUOT", "Disk quota exceeded.\n"},
        {"file too large for the file system", "big", false, "fallocate=EFBIG", "File too large.\n"},
        {"full disk, named file", "full-named", false, "tmpfile,fallocate=ENOSPC",
         "No space left on device.\n"},
    };
    for (const auto &c : cases) {
        const std::string where = dir.file(c.where);
        if (c.where != std::string("closed") && c.where != std::string("no/such"))
            subdir(c.where, 0777);
        const std::string out = where + "/out.mrc";
        run_options_t options;
        if (c.as_user)
            options.uid = options.gid = kNobody;
        const run_result_t r = run(out, c.fail, {}, options);
        expect_refused(r, out, c.reason, c.what);
        std::error_code ec;
        if (std::filesystem::exists(where, ec)) {
            EXPECT_TRUE(e2e_listing(where).empty()) << c.what;
        }
    }
}

// The room is reserved in the file the volume goes into. For a replacement
// a refusal beside the old file takes the road with no room for two copies
// (in place, with its warning); one in the old file too refuses the run
// and keeps the old file; a file system that cannot reserve changes nothing.
TEST_F(E2eRoadFailures, ReservationDecidesTheRoad)
{
    enum road_t { kRenamed, kInPlace, kRefused };
    const struct {
        const char *what;
        bool exists;
        const char *fail;
        road_t road;
        const char *warning = "";  // the in-place warning's start: its cause
    } cases[] = {
        {"replacement, no room beside", true, "fallocate-unnamed=ENOSPC", kInPlace, "Warning: Not enough free space"},
        {"replacement, quota beside", true, "fallocate-unnamed=EDQUOT", kInPlace, "Warning: The disk quota"},
        {"replacement, no room at all", true, "fallocate=ENOSPC", kRefused},
        {"replacement, file system cannot reserve", true, "fallocate=EOPNOTSUPP", kRenamed},
        {"new output, file system cannot reserve", false, "fallocate=EOPNOTSUPP", kRenamed},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string where = subdir("room-" + std::to_string(n++));
        const std::string out = where + "/out.mrc";
        if (c.exists)
            make_output(out);
        struct stat before = {};
        ASSERT_TRUE(!c.exists || stat(out.c_str(), &before) == 0);
        const run_result_t r = run(out, c.fail);
        struct stat after = {};
        if (c.road == kRefused) {
            expect_refused(r, out, "No space left on device.\n", c.what);
            EXPECT_EQ(read_whole_file(out), old_bytes) << c.what;
        } else {
            EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
            expect_volume(out, c.what);
            EXPECT_EQ(lines_with(r.out, kInPlaceWarning, c.road == kInPlace ? c.warning : "Warning:"),
                      c.road == kInPlace)
                << c.what << "\n" << r.out;
            ASSERT_EQ(stat(out.c_str(), &after), 0) << c.what;
            if (c.exists) {
                EXPECT_EQ(after.st_ino == before.st_ino, c.road == kInPlace) << c.what;
            }
        }
        const std::set<std::string> names = c.exists || c.road != kRefused ? std::set<std::string>{"out.mrc"}
                                                                            : std::set<std::string>{};
        EXPECT_EQ(e2e_listing(where), names) << c.what;
    }
}

// A pipe, a FIFO (with or without a reader) and a terminal cannot take a
// volume whose header is written last: refused at the set-up with the
// reason, never blocking in the open (the stop signals are held there).
TEST_F(E2eRoadFailures, StreamsThatCannotSeekAreRefusedAtTheSetUp)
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
        const run_result_t r = run(c.out, "", {}, options);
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
TEST_F(E2eRoadFailures, ReportStreamsAndClosedStreamsAsTheOutput)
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
TEST_F(E2eRoadFailures, BlockDeviceSyncedBeforeSuccess)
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

// Two runs copying into one hard-linked output take turns: the second
// waits while the first, stopped before its copy, holds the file; the file
// ends as one whole volume.
TEST_F(E2eRoadFailures, CopiesIntoOneFileTakeTurns)
{
    const std::string out = dir.file("linked.mrc"), other = dir.file("other-link.mrc");
    make_output(out);
    ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
    const std::string sirt_ref = dir.file("sirt-reference.mrc");
    ASSERT_EQ(e2e_run(args(sirt_ref, {"-S"})).status, 0);
    const e2e_volume_t sirt = e2e_read_volume(sirt_ref);
    ASSERT_TRUE(sirt.ok);
    for (const char *fail : {"stop=copy_file_range"}) {
        std::atomic<bool> second_done{false};
        run_result_t second;
        std::thread waiter;
        bool finished_while_held = false;
        run_options_t options;
        options.on_stop = [&](int) {
            if (waiter.joinable())
                return;
            waiter = std::thread([&] {
                second = e2e_run(args(out, {"-S"}));
                second_done = true;
            });
            // Time for the second run to finish, were it not held back.
            for (int i = 0; i < 40 && !second_done; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished_while_held = second_done;
        };
        const run_result_t first = run(out, fail, {}, options);
        if (waiter.joinable())
            waiter.join();
        EXPECT_GE(first.stops, 1) << fail << ": the first run never reached its copy";
        EXPECT_EQ(first.status, 0) << fail << "\n" << first.err;
        EXPECT_EQ(second.status, 0) << fail << "\n" << second.err;
        EXPECT_FALSE(finished_while_held) << fail << ": the second run copied while the first held the file";
        const e2e_volume_t got = e2e_read_volume(other);
        EXPECT_TRUE(got.ok && got.data == sirt.data) << fail << ": not the second run's volume whole";
    }
}

// Where the file system cannot store a mode, a new output takes the one it
// gives (as an ordinary user's plain write would); a replacement is copied
// into the old file, whose identity stays.
TEST_F(E2eRoadFailures, FileSystemThatRefusesChmod)
{
    for (const bool exists : {false, true}) {
        const std::string what = exists ? "replacement" : "new output";
        const std::string where = subdir(std::string("nochmod-") + (exists ? "1" : "0"), 0755, kNobody, kNobody);
        const std::string out = where + "/out.mrc";
        if (exists)
            make_output(out, 0640, kNobody, kNobody);
        const identity_t before = identity(out);
        run_options_t as_user;
        as_user.uid = as_user.gid = kNobody;
        const run_result_t r = run(out, "chmod-deny", {}, as_user);
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        expect_volume(out, what);
        const identity_t after = identity(out);
        if (exists) {
            EXPECT_TRUE(after.ino == before.ino && after.mode == before.mode) << what << ": " << describe(after);
        } else {
            // Private, as it was made: never more open than asked.
            EXPECT_EQ(after.mode & 07777, 0600u) << what;
            EXPECT_EQ(after.uid, (uid_t)kNobody) << what;
        }
        EXPECT_EQ(e2e_listing(where), std::set<std::string>{"out.mrc"}) << what;
    }
}

// On the named-file road the signal guard's descriptor of the directory is
// one the set-up takes: at every descriptor limit the run is either refused
// at the set-up or guarded, so a stop signal while the volume is still
// hidden leaves nothing behind.
TEST_F(E2eRoadFailures, SignalGuardWithinTheDescriptorLimit)
{
    int guarded = 0, refused_for_resources = 0;
    for (int limit = 4; limit <= 16; limit++) {
        const std::string what = std::to_string(limit) + " descriptors";
        const std::string where = subdir("guard-" + std::to_string(limit));
        const std::string out = where + "/out.mrc";
        run_options_t options;
        options.open_files_limit = limit;
        options.on_stop = [](int pid) { kill(pid, SIGTERM); };
        options.env = e2e_fail_env("tmpfile,stop=fsync");
        // The leak checker at exit needs descriptors of its own.
        for (std::string &e : options.env)
            if (e.rfind("ASAN_OPTIONS=", 0) == 0)
                e += ":detect_leaks=0";
        const run_result_t r = run_binary_with(KYVANE_BINARY, args(out), options);
        EXPECT_FALSE(r.timed_out) << what;
        if (r.term_signal == SIGTERM)
            guarded++;
        else
            EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
        if (r.err.find(out + ": Out of resources.\n" + out + ": Too many open files.\n") != std::string::npos)
            refused_for_resources++;
        EXPECT_TRUE(e2e_listing(where).empty()) << what << ": left behind after " << r.err;
    }
    EXPECT_GT(guarded, 0) << "no limit let the run reach its close";
    EXPECT_GT(refused_for_resources, 0) << "no limit refused the output for want of descriptors";
}

// A rename the system refuses leaves nothing beside the output, on the
// unnamed and the named road alike; where the removal is refused too, the
// run says so, and what stays holds no data once the volume is in place.
TEST_F(E2eRoadFailures, RefusedRenameLeavesNothingBeside)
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

// What a file holds on the disk: its bytes, the blocks it takes and its
// modification time.
struct on_disk_t {
    std::string bytes;
    long long blocks = -1;
    struct timespec mtime = {};
    bool operator==(const on_disk_t &o) const
    {
        return bytes == o.bytes && blocks == o.blocks && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

on_disk_t on_disk(const std::string &path)
{
    on_disk_t d;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return d;
    d.bytes = read_whole_file(path);
    d.blocks = (long long)st.st_blocks;
    d.mtime = st.st_mtim;
    return d;
}

std::string describe(const on_disk_t &d)
{
    return std::to_string(d.bytes.size()) + " bytes in " + std::to_string(d.blocks) + " blocks, mtime " +
           std::to_string(d.mtime.tv_sec) + "." + std::to_string(d.mtime.tv_nsec);
}

// A hard-linked output smaller than the volume is copied into at the close,
// its room reserved past its end at the set-up. A run that does not copy
// into it (a failure during the run or at the close, a stop signal before
// the copy) leaves its bytes, its blocks and its time as they were; an old
// file that cannot grow refuses the run at the set-up with the reason, and
// one whose file system cannot reserve takes the volume all the same.
TEST_F(E2eRoadFailures, OldFileKeepsItsBlocksWhereNoCopyComes)
{
    const std::string small_old = "previous volume\n" + std::string(3000, 'x');
    const struct {
        const char *what;
        const char *fail;   // the shim's modes
        int signal;         // sent at the stop point, or 0
        const char *err;    // what standard error says after the output's name
        bool copied;        // the volume is in the old file
    } cases[] = {
        {"a write failing during the run", "write=EIO", 0, ": Cannot write image.\n", false},
        {"the header failing at the close", "header", 0, ": Cannot write image.\n", false},
        {"interrupted before the copy", "stop=fsync", SIGINT, "", false},
        {"terminated before the copy", "stop=fsync", SIGTERM, "", false},
        {"old file on a full disk", "fallocate-named=ENOSPC", 0,
         ": Cannot create image.\nOUT: No space left on device.\n", false},
        {"old file beyond the quota", "fallocate-named=EDQUOT", 0,
         ": Cannot create image.\nOUT: Disk quota exceeded.\n", false},
        {"old file on a broken device", "fallocate-named=EIO", 0,
         ": Cannot create image.\nOUT: Input/output error.\n", false},
        {"old file where nothing can be reserved", "fallocate-named=EOPNOTSUPP", 0, "", true},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string where = subdir("old-" + std::to_string(n++));
        const std::string out = where + "/out.mrc", twin = where + "/twin.mrc";
        write_text_file(out, small_old);
        ASSERT_EQ(link(out.c_str(), twin.c_str()), 0);
        // A time the run's own clock cannot give it.
        const struct timespec old_time[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), old_time, 0), 0);
        const on_disk_t before = on_disk(out);
        const std::set<std::string> names = e2e_listing(where);
        run_options_t options;
        const int sig = c.signal;
        if (sig)
            options.on_stop = [sig](int pid) { kill(pid, sig); };
        const run_result_t r = run(out, c.fail, {}, options);
        EXPECT_FALSE(r.timed_out) << c.what;
        if (sig) {
            EXPECT_EQ(r.stops, 1) << c.what << ": never reached " << c.fail;
            EXPECT_EQ(r.term_signal, sig) << c.what << ": exit status " << r.status << "\n" << r.err;
        } else {
            EXPECT_EQ(r.status, c.copied ? 0 : 1) << c.what << "\n" << r.err;
        }
        std::string err = c.err;
        for (size_t at; (at = err.find("OUT")) != std::string::npos;)
            err.replace(at, 3, out);
        if (!err.empty()) {
            EXPECT_EQ(r.err.rfind(out + err, 0), 0u) << c.what << "\n" << r.err;
        }
        if (c.copied) {
            expect_volume(out, c.what);
            expect_volume(twin, std::string(c.what) + ", the second name");
            EXPECT_NE(on_disk(out).mtime.tv_sec, old_time[1].tv_sec) << c.what << ": the old file's time on the volume";
        } else {
            const on_disk_t after = on_disk(out);
            EXPECT_TRUE(after == before) << c.what << ": " << describe(before) << " became " << describe(after);
        }
        EXPECT_EQ(e2e_listing(where), names) << c.what;
    }
}

// Where the file system cannot reserve (FUSE, some network file systems),
// its free-space figures alone decide, counted in its blocks: a volume that
// does not fit is refused at the set-up; one that fits only in the old
// file's place is written there, with the warning.
TEST_F(E2eRoadFailures, FreeSpaceDecidesWhereNothingCanBeReserved)
{
    const long long frsize = 4096;
    const long long volume = 64LL * 64 * 16 * 4 + 1024;  // the fixture's volume and its header
    const long long need = (volume + frsize - 1) / frsize;
    const std::string small_old = "previous volume\n" + std::string(3000, 'x');
    enum road_t { kBeside, kInPlace, kRefused };
    const struct {
        const char *what;
        bool exists;  // an old output of one block
        long long avail;
        road_t road;
    } cases[] = {
        {"new output, exact fit", false, need, kBeside},
        {"new output, one block short", false, need - 1, kRefused},
        {"replacement, room beside", true, need, kBeside},
        {"replacement, room only in the old file's place", true, need - 1, kInPlace},
        {"replacement, no room even there", true, need - 2, kRefused},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string where = subdir("free-" + std::to_string(n++));
        const std::string out = where + "/out.mrc";
        if (c.exists)
            write_text_file(out, small_old);
        const run_result_t r = run(out, "fallocate=EOPNOTSUPP,statvfs=1000000:" + std::to_string(c.avail) + ":" +
                                            std::to_string(frsize));
        if (c.road == kRefused) {
            expect_refused(r, out, "No space left on device.\n", c.what);
            if (c.exists) {
                EXPECT_EQ(read_whole_file(out), small_old) << c.what;
            }
        } else {
            EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
            expect_volume(out, c.what);
            EXPECT_EQ(lines_with(r.out, kInPlaceWarning, "Warning: Not enough free space"), c.road == kInPlace)
                << c.what << "\n" << r.out;
        }
        EXPECT_EQ(e2e_listing(where), (c.exists || c.road != kRefused ? std::set<std::string>{"out.mrc"}
                                                                        : std::set<std::string>{}))
            << c.what;
    }
}

// A block device smaller than the volume is refused at the set-up, by its
// name and through a descriptor, with the sizes; its bytes stay.
TEST_F(E2eRoadFailures, BlockDeviceSmallerThanTheVolume)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    const std::string backing = dir.file("small-disk.img");
    const std::string bytes(128 << 10, '\x61');
    write_text_file(backing, bytes);
    const run_result_t attach = run_binary("/usr/sbin/losetup", {"--find", "--show", backing});
    if (attach.status != 0)
        GTEST_SKIP() << "no loop device: " << attach.err;
    const std::string device = attach.out.substr(0, attach.out.find('\n'));
    const std::string reason = "the device holds 131072 bytes, the volume needs " +
                               std::to_string(64LL * 64 * 16 * 4 + 1024) + " (No space left on device).\n";
    const run_result_t by_name = run(device, "");
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    run_result_t by_fd = {};
    const std::string fd_path = "/dev/fd/" + std::to_string(fd);
    if (fd >= 0) {
        run_options_t options;
        options.inherit_fds = {fd};
        by_fd = run_binary_with(KYVANE_BINARY, args(fd_path), options);
        close(fd);
    }
    run_binary("/usr/sbin/losetup", {"--detach", device});
    expect_refused(by_name, device, reason, "by its name");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    expect_refused(by_fd, fd_path, reason, "through a descriptor");
    EXPECT_TRUE(read_whole_file(backing) == bytes) << "the device was written";
}

// A path through the descriptor table is refused at the set-up for what the
// open file is, with its reason, and never blocks in the open: a socket, a
// FIFO or pipe whose reader has gone, a file open read-only that the user
// may not write, a file under a file-size limit below the volume (refused
// as by its name, and not cut). Nothing of the run reaches the file.
TEST_F(E2eRoadFailures, DescriptorPathsRefusedForWhatTheyHold)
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

// A failed write at the close says what was lost: the volume's last bytes,
// still in the stream's buffer when the header is due (a volume whose size
// leaves a partial buffer), or the header itself. The old output stays.
TEST_F(E2eRoadFailures, CloseFailureSaysWhatWasLost)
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
        const run_result_t r = run(out, c.fail, c.extra);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(out + ": Cannot write image.\n"), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(out + ": " + kNotPlaced + ": " + c.lost + ".\n"), std::string::npos)
            << c.what << "\n" << r.err;
        EXPECT_EQ(read_whole_file(out), old_bytes) << c.what;
    }
}

}  // namespace

// End-to-end tests of where an output lands: the road follows the file the
// path leads to (links, second names, paths at the root, at the length
// limits and through a process's root, a bind mount over the output), the
// volume replaces the old file whole at the end (renamed over it, or copied
// into it where a rename cannot or may not replace it), a watcher of the
// name sees one event, a name changed during the run is respected, hidden
// names stay short and never appear where they could not be removed, and
// the volume is handed to the disk as it is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/driver/e2e_output_fixture.h"

namespace {

class E2eOutputLands : public E2eOutput {};

// The road follows the file the path leads to, not the spelling: through a
// symbolic link into another directory the target is renamed over in its
// own directory and the link stays; a file with a second name in another
// directory is copied into, so both names show the volume.
TEST_F(E2eOutputLands, RoadByTheFileThePathLeadsTo)
{
    const std::string links = subdir("links"), files = subdir("files");
    const std::string target = files + "/target.mrc", link_path = links + "/out.mrc";
    make_output(target, 0640);
    ASSERT_EQ(symlink("../files/target.mrc", link_path.c_str()), 0);
    const std::set<std::string> link_names = e2e_listing(links), file_names = e2e_listing(files);
    const struct stat before = status(target);
    run_result_t r = e2e_run(args(link_path));
    EXPECT_EQ(r.status, 0) << r.err;
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(link_path, ec).string(), "../files/target.mrc");
    const struct stat after = status(target);
    EXPECT_NE(after.st_ino, before.st_ino) << "copied into the target, not renamed over it";
    EXPECT_EQ(after.st_mode, before.st_mode);
    expect_volume(target, "through a symbolic link");
    EXPECT_EQ(e2e_listing(links), link_names);
    EXPECT_EQ(e2e_listing(files), file_names);

    const std::string out = links + "/hard.mrc", other = files + "/hard.mrc";
    make_output(out);
    ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
    const std::set<std::string> a = e2e_listing(links), b = e2e_listing(files);
    const struct stat hard = status(out);
    r = e2e_run(args(out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(status(out).st_ino, hard.st_ino);
    expect_volume(out, "a file with a name in another directory");
    expect_volume(other, "its name in the other directory");
    EXPECT_EQ(e2e_listing(links), a);
    EXPECT_EQ(e2e_listing(files), b);
}

// An output directly under / (named so, or through a link) lands there,
// not in the working directory; a numeric name in an ordinary directory
// called fd is an ordinary output, replaced whole at the end and kept as it
// was when the run fails, not a descriptor written in place.
TEST_F(E2eOutputLands, PathsAtTheRootAndUnderFd)
{
    const std::string name = "kv-edge-" + std::to_string(getpid()) + ".mrc", top = "/" + name;
    const std::string work = subdir("work");
    ASSERT_EQ(symlink(top.c_str(), (work + "/link.mrc").c_str()), 0);
    for (const std::string &path : {top, std::string("link.mrc")}) {
        for (const bool exists : {false, true}) {
            const std::string what = path + (exists ? ", replacing" : ", new");
            unlink(top.c_str());
            if (exists)
                make_output(top);
            run_options_t options;
            options.cwd = work;
            const run_result_t r = run_binary_with(KYVANE_BINARY, args(path), options);
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            expect_volume(top, what);
            EXPECT_EQ(e2e_listing(work), std::set<std::string>{"link.mrc"}) << what;
            std::error_code ec;
            EXPECT_EQ(std::filesystem::read_symlink(work + "/link.mrc", ec).string(), top) << what;
        }
    }
    unlink(top.c_str());

    const std::string fd_dir = subdir("fd");
    const std::string out = fd_dir + "/3";
    make_output(out);
    const ino_t before = inode_of(out);
    const run_result_t failed = run(out, "header");
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(read_whole_file(out), old_bytes) << "the old output was destroyed";
    const run_result_t r = run(out, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_with(r.out, kInPlaceWarning, ""), 0) << r.out;
    EXPECT_NE(inode_of(out), before) << "written in place";
    expect_volume(out, "a numeric name under a directory called fd");
    EXPECT_EQ(e2e_listing(fd_dir), std::set<std::string>{"3"});
}

// A symbolic-link loop is refused untouched, as a plain create refuses it;
// an output path just short of PATH_MAX is written like any other.
TEST_F(E2eOutputLands, PathsAtTheLimits)
{
    const std::string loop = subdir("loop");
    ASSERT_EQ(symlink("b", (loop + "/a").c_str()), 0);
    ASSERT_EQ(symlink("a", (loop + "/b").c_str()), 0);
    const run_result_t r = e2e_run(args(loop + "/a"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, loop + "/a: Cannot create image.\n" + loop + "/a: Too many levels of symbolic links.\n");
    EXPECT_EQ(e2e_listing(loop), (std::set<std::string>{"a", "b"}));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(loop + "/a", ec).string(), "b");
    EXPECT_EQ(std::filesystem::read_symlink(loop + "/b", ec).string(), "a");

    // 4085 bytes: the longest name of the last directory is 100 bytes, so
    // any name longer than the output's own in that directory goes past
    // PATH_MAX (4096 with the terminating zero) as a path.
    const size_t total = 4085, name_length = 100;
    std::string deep = dir.path;
    while (deep.size() + 1 + name_length < total) {
        const size_t room = total - name_length - 1 - deep.size();  // for "/dir..."
        size_t length = std::min<size_t>(200, room - 1);
        if (room - (length + 1) == 1)  // a lone slash cannot stand
            length--;
        deep += "/" + std::string(length, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size() << " " << std::strerror(errno);
    }
    const std::string out = deep + "/" + std::string(name_length - 4, 'v') + ".mrc";
    ASSERT_EQ(out.size(), total);
    // And a name of NAME_MAX bytes, whose hidden companion must be shorter.
    const std::string longest = subdir("longest") + "/" + std::string(251, 'n') + ".mrc";
    // Unnamed, and with the hidden file a named one must be made beside.
    for (const std::string fail : {"", "tmpfile"}) {
        for (const std::string &path : {out, longest}) {
            const std::string what = "a path of " + std::to_string(path.size()) + " bytes, " +
                                     (fail.empty() ? "unnamed" : "named") + " file";
            make_output(path);
            run_options_t options;
            if (!fail.empty())
                options.env = e2e_fail_env(fail);
            const run_result_t r = run_binary_with(KYVANE_BINARY, args(path), options);
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            // Replaced whole at the end, not given up at the start.
            EXPECT_EQ(lines_with(r.out, kInPlaceWarning, "Warning: "), 0) << what << "\n" << r.out;
            expect_volume(path, what);
            const std::string where = std::filesystem::path(path).parent_path();
            EXPECT_EQ(e2e_listing(where).size(), 1u) << what;
        }
    }
}

// A path through a process's root directory in /proc is an ordinary path,
// not a descriptor: the output is replaced whole at the end, and a run
// interrupted while writing leaves the old output as it was.
TEST_F(E2eOutputLands, PathsThroughAProcessRoot)
{
    const std::string where = subdir("through-root");
    const std::string out = where + "/v.mrc", me = std::to_string(getpid());
    const std::string paths[] = {"/proc/" + me + "/task/" + me + "/root" + out, "/proc/self/root" + out};
    for (const std::string &path : paths) {
        make_output(out);
        const ino_t before = inode_of(out);
        const run_result_t r = e2e_run(args(path));
        EXPECT_EQ(r.status, 0) << path << "\n" << r.err;
        EXPECT_EQ(lines_with(r.out, kInPlaceWarning, ""), 0) << path;
        EXPECT_NE(inode_of(out), before) << path << ": written in place";
        expect_volume(out, path);
        EXPECT_EQ(e2e_listing(where), std::set<std::string>{"v.mrc"}) << path;

        make_output(out);
        run_options_t options;
        options.signal = SIGINT;
        options.trigger = [&](int pid) { return e2e_writing_a_file(pid, where); };
        const run_result_t stopped = run_binary_with(KYVANE_BINARY, args(path, kLongRun), options);
        EXPECT_TRUE(stopped.signal_sent) << path;
        EXPECT_EQ(stopped.term_signal, SIGINT) << path << "\n" << stopped.err;
        EXPECT_TRUE(read_whole_file(out) == old_bytes) << path << ": the old output was damaged";
        EXPECT_EQ(e2e_listing(where), std::set<std::string>{"v.mrc"}) << path;
    }
}

// An output under a mount point: a file bound over the output gets the
// volume in place (a rename cannot replace a mount point).
TEST_F(E2eOutputLands, BindMountedOutput)
{
    own_mount_namespace();

    const std::string where = subdir("bind");
    const std::string source = where + "/source.mrc", out = where + "/out.mrc";
    make_output(source);
    write_text_file(out, "under the mount");
    const std::set<std::string> names = e2e_listing(where);
    const mount_t bound(source, out, nullptr, MS_BIND, nullptr);
    if (bound.error)
        GTEST_SKIP() << "bind mount refused: " << std::strerror(bound.error);
    const run_result_t r = e2e_run(args(out));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_volume(out, "bind-mounted output");
    expect_volume(source, "source of the bind mount");
    EXPECT_EQ(e2e_listing(where), names);
}

// A rename that the directory refuses only at the close, for a reason no
// check before the run could see: the volume goes into the old file, which
// keeps its inode, and nothing is left beside it.
TEST_F(E2eOutputLands, RenameRefusedAtTheClose)
{
    const std::string where = subdir("refused");
    const std::string out = where + "/out.mrc";
    for (const std::string fail : {"rename", "tmpfile,rename"}) {
        make_output(out);
        const std::set<std::string> names = e2e_listing(where);
        struct stat before;
        ASSERT_EQ(stat(out.c_str(), &before), 0);
        run_options_t options;
        options.env = e2e_fail_env(fail);
        const run_result_t r = run_binary_with(KYVANE_BINARY, args(out), options);
        EXPECT_EQ(r.status, 0) << fail << "\n" << r.err;
        struct stat after;
        ASSERT_EQ(stat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << fail;
        expect_volume(out, fail);
        EXPECT_EQ(e2e_listing(where), names) << fail;
    }
}

// Two runs copying into one hard-linked output take turns: the second
// waits while the first, stopped before its copy, holds the file; the file
// ends as one whole volume.
TEST_F(E2eOutputLands, CopiesIntoOneFileTakeTurns)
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
        const run_result_t first = run(out, fail, options);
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

// A pipeline watching the directory sees the output's name change once,
// when the volume is complete: no write or close-after-write of the old
// file at the start of the run. The old file, held open for writing since
// the start (so the kernel refuses at once what it would refuse a plain
// write), may report its close only after the new volume has its name.
TEST_F(E2eOutputLands, OnlyTheFinalEventOnTheName)
{
    const std::string where = subdir("watched");
    const std::string out = where + "/out.mrc";
    make_output(out);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    ASSERT_GE(inotify_add_watch(watch, where.c_str(), IN_ALL_EVENTS), 0) << std::strerror(errno);
    const run_result_t r = e2e_run(args(out));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_volume(out, "watched");

    std::vector<uint32_t> on_name;
    bool overflow = false;
    alignas(inotify_event) char buffer[65536];
    ssize_t n;
    while ((n = read(watch, buffer, sizeof buffer)) > 0) {
        for (char *p = buffer; p < buffer + n;) {
            const inotify_event *e = reinterpret_cast<const inotify_event *>(p);
            overflow = overflow || (e->mask & IN_Q_OVERFLOW);
            // Reading the old file is harmless: only changes count.
            const uint32_t reads = IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE;
            if (e->len && std::string(e->name) == "out.mrc" && (e->mask & ~reads))
                on_name.push_back(e->mask);
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(watch);
    EXPECT_FALSE(overflow);
    std::ostringstream masks;
    for (uint32_t m : on_name)
        masks << std::hex << " 0x" << m;
    if (on_name.size() == 2 && on_name[1] == IN_CLOSE_WRITE)
        on_name.pop_back();
    EXPECT_EQ(on_name, std::vector<uint32_t>{IN_MOVED_TO}) << "events:" << masks.str();
}

// Someone changes the output's name while the volume is computed (the
// program stops just before its volume's sync at the close): the volume
// ends where the user asked, or the run fails and says so with the file
// at the name kept; nothing stays beside the output either way.
TEST_F(E2eOutputLands, NameChangedDuringTheRun)
{
    const struct {
        const char *what;
        const char *fail;
        bool twin;        // the old output has a second name in another directory
        bool take;        // another file is renamed over the name, else the name is removed
        bool keep_twin;   // the second name is left
        bool succeeds;
    } cases[] = {
        {"the old output removed", "", false, false, false, true},
        {"the old output removed under both its names", "", true, false, false, true},
        {"the old output's name removed, its other name left", "", true, false, true, true},
        {"the old output removed, named file", "tmpfile,", false, false, false, true},
        {"the name taken by another file, rename refused", "rename,", false, true, false, false},
        {"the name taken by another file, named file, rename refused", "tmpfile,rename,", false, true, false,
         false},
        {"the name taken by another file, append-only directory", "appenddir,", false, true, false, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string where = subdir("changed-" + std::to_string(n)), other = subdir("other-" + std::to_string(n));
        n++;
        const std::string out = where + "/out.mrc", twin = other + "/twin.mrc", taker = other + "/taker";
        make_output(out);
        if (c.twin) {
            ASSERT_EQ(link(out.c_str(), twin.c_str()), 0);
        }
        const std::string taken_bytes = "another file\n";
        write_text_file(taker, taken_bytes);
        int acted = -1;
        const run_result_t r = run(out, std::string(c.fail) + "stop=fsync", at_stop([&](int) {
            if (c.take)
                acted = rename(taker.c_str(), out.c_str());
            else
                acted = unlink(out.c_str()) || (c.twin && !c.keep_twin && unlink(twin.c_str()));
        }));
        ASSERT_EQ(r.stops, 1) << c.what << ": never reached the sync\n" << r.err;
        ASSERT_EQ(acted, 0) << c.what;
        EXPECT_EQ(r.term_signal, 0) << c.what;
        EXPECT_EQ(e2e_listing(where), std::set<std::string>{"out.mrc"}) << c.what;
        if (c.succeeds) {
            EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
            expect_volume(out, c.what);
            // The name left is no longer the output's: its file stays as it was.
            if (c.keep_twin) {
                EXPECT_TRUE(read_whole_file(twin) == old_bytes) << c.what << ": the other name changed";
            }
        } else {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(lines_with(r.err, kNotPlaced, out + ": "), 1) << c.what << "\n" << r.err;
            EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << c.what;
            EXPECT_TRUE(read_whole_file(out) == taken_bytes) << c.what << ": the file at the name changed";
        }
    }
}

struct append_case_t {
    const char *name;
    bool real;         // chattr +a, else the shim's append-only directory
    const char *fail;
    friend void PrintTo(const append_case_t &row, std::ostream *os) { *os << row.name; }
};

const append_case_t kAppendCases[] = {{"ChattrA", true, ""}, {"ShimAppendOnlyDirectory", false, "appenddir"}};

using E2eOutputAppendOnly = E2eOutputTable<append_case_t>;

// In an append-only directory (chattr +a) no name may be linked in that
// cannot be removed again: an old output is replaced by a copy into it
// (its inode kept), nothing left beside it; a new output is linked in. The
// same through the shim where chattr is refused.
TEST_P(E2eOutputAppendOnly, AppendOnlyDirectory)
{
    const append_case_t &round = GetParam();
    const std::string where = subdir("append");
    const std::string out = where + "/out.mrc", fresh = where + "/new.mrc";
    make_output(out);
    const ino_t before = inode_of(out);
    const inode_flag_t append(where, round.real ? FS_APPEND_FL : 0);
    if (round.real && append.error)
        GTEST_SKIP() << "chattr +a refused: " << std::strerror(append.error);
    run_options_t options;
    if (*round.fail)
        options.env = e2e_fail_env(round.fail);
    const run_result_t r = run_binary_with(KYVANE_BINARY, args(out), options);
    EXPECT_EQ(r.status, 0) << round.name << "\n" << r.err;
    EXPECT_EQ(inode_of(out), before) << round.name;
    expect_volume(out, round.name);
    EXPECT_EQ(e2e_listing(where), std::set<std::string>{"out.mrc"}) << round.name;

    const run_result_t made = run_binary_with(KYVANE_BINARY, args(fresh), options);
    EXPECT_EQ(made.status, 0) << round.name << ", new output\n" << made.err;
    expect_volume(fresh, std::string(round.name) + ", new output");
    EXPECT_EQ(e2e_listing(where), (std::set<std::string>{"out.mrc", "new.mrc"})) << round.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eOutputAppendOnly, ::testing::ValuesIn(kAppendCases),
                         row_name<append_case_t>);

// In an append-only directory on a file system without unnamed files no
// hidden name is ever made: it could never be removed again.
TEST_F(E2eOutputLands, NoHiddenNameInAnAppendOnlyDirectory)
{
    const std::string where = subdir("append");
    const std::string old = where + "/old.mrc", fresh = where + "/new.mrc";
    make_output(old);
    const inode_flag_t append(where, FS_APPEND_FL);
    if (append.error)
        GTEST_SKIP() << "chattr +a refused: " << std::strerror(append.error);
    std::set<std::string> expected = {"old.mrc"};
    for (const std::string &out : {old, fresh}) {
        std::set<std::string> seen;
        const run_result_t r = run(out, "tmpfile,stop=fsync", at_stop([&](int) { seen = e2e_listing(where); }));
        EXPECT_EQ(r.stops, 1) << out;
        EXPECT_EQ(r.status, 0) << out << "\n" << r.err;
        expected.insert(std::filesystem::path(out).filename());
        for (const std::string &name : seen)
            EXPECT_TRUE(expected.count(name)) << out << ": " << name << " made during the run";
        expect_volume(out, out);
        EXPECT_EQ(e2e_listing(where), expected) << out;
    }
}

// The hidden file made beside an output of the longest name keeps the
// ".part-" tail that tells what it is, behind as much of the name as fits.
TEST_F(E2eOutputLands, HiddenNameOfALongOutputName)
{
    const std::string where = subdir("long");
    const std::string name = std::string(251, 'n') + ".mrc", out = where + "/" + name;
    std::set<std::string> seen;
    int pid = 0;
    const run_result_t r = run(out, "tmpfile,stop=fsync", at_stop([&](int child) {
        pid = child;
        seen = e2e_listing(where);
    }));
    ASSERT_EQ(r.stops, 1) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(seen.size(), 1u);
    const std::string hidden = *seen.begin();
    EXPECT_EQ(hidden.rfind("." + name.substr(0, 100), 0), 0u) << hidden;
    EXPECT_NE(hidden.find(".part-" + std::to_string(pid) + "-"), std::string::npos) << hidden;
    EXPECT_LE(hidden.size(), 255u);
    expect_volume(out, "the longest name");
    EXPECT_EQ(e2e_listing(where), std::set<std::string>{name});
}

// The dirty pages of a file and the pages counted, through the kernel's page
// flags (root only), leaving out the folio of the first page: the header,
// written at the close itself, dirties it again. -1 with why when the
// pages cannot be seen.
long dirty_pages(const std::string &path, long *counted, std::string *why)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
        *why = "the volume cannot be opened";
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const long page = sysconf(_SC_PAGESIZE), pages = (long)((st.st_size + page - 1) / page);
    void *map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        *why = "mmap refused";
        return -1;
    }
    const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    const int flags = open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
    const uint64_t kDirty = 1ULL << 4, kTail = 1ULL << 16, kFrame = (1ULL << 55) - 1;
    long dirty = 0;
    bool header_folio = true;
    *counted = 0;
    for (long i = 0; i < pages && dirty >= 0; i++) {
        volatile char touch = static_cast<const char *>(map)[i * page];
        (void)touch;
        uint64_t entry = 0, kflags = 0;
        const off_t at = (off_t)(((uintptr_t)map / page + i) * 8);
        if (pagemap < 0 || flags < 0 || pread(pagemap, &entry, 8, at) != 8 || !(entry >> 63) ||
            (entry & kFrame) == 0 || pread(flags, &kflags, 8, (off_t)((entry & kFrame) * 8)) != 8) {
            *why = "the kernel shows no page frames here";
            dirty = -1;
            break;
        }
        header_folio = i == 0 || (header_folio && (kflags & kTail));
        if (header_folio)
            continue;
        ++*counted;
        dirty += (kflags & kDirty) != 0;
    }
    if (pagemap >= 0)
        close(pagemap);
    if (flags >= 0)
        close(flags);
    munmap(map, (size_t)st.st_size);
    return dirty;
}

// The writer hands each written run of sections to the disk at once: at
// the close's sync, just before it, most of the volume's data are no longer
// dirty in the page cache but on their way, or on the disk already.
TEST_F(E2eOutputLands, SectionsHandedToTheDiskDuringTheRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "page flags are shown to root only";
    // 8 MiB of volume, many folios of the page cache.
    const e2e_series_t wide = e2e_make_series(256, 32, 61, 32);
    const std::string wide_ts = dir.file("wide.mrc"), wide_tlt = dir.file("wide.tlt");
    e2e_write_series(wide, wide_ts, wide_tlt);
    const std::string where = subdir("handed");
    const std::string out = where + "/out.mrc";
    long dirty = -2, counted = 0;
    std::string why = "no volume open at the close";
    run_options_t options;
    options.env = e2e_fail_env("stop=fsync");
    options.on_stop = [&](int pid) {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            struct stat st;
            if (std::filesystem::read_symlink(e.path(), ec).string().rfind(where + "/", 0) != 0 ||
                stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < (1 << 20))
                continue;
            dirty = dirty_pages(e.path(), &counted, &why);
            break;
        }
    };
    const run_result_t r =
        run_binary_with(KYVANE_BINARY, {"-a", wide_tlt, "-i", wide_ts, "-o", out, "-f", "-t", "2"}, options);
    ASSERT_EQ(r.stops, 1) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    if (dirty == -1)
        GTEST_SKIP() << why;
    ASSERT_GE(counted, 256) << why;
    EXPECT_LE(dirty * 2, counted) << dirty << " of " << counted << " pages still dirty at the close";
}

}  // namespace

// End-to-end tests of the output road's room and limits: the free space and
// the reservation that decide where the volume is written (beside the old
// file, copied into it, or in its place with a warning) or refuse it before
// the work, at their boundaries and on full disks, file systems that count
// no blocks, the room reserved in an old file, devices too small or full,
// and descriptor limits that would fail a run after the work.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/driver/e2e_output_fixture.h"

namespace {

class E2eOutputRoom : public E2eOutput {};

// Where the volume goes: beside the old file (renamed over it, or a new
// output), copied into the old file, written in its place with the warning,
// refused at the set-up, or failing at the close (the header's write).
enum room_road_t { kBeside, kCopy, kInPlace, kRefused, kFailsAtClose };

// The old output: none, longer than the volume, shorter than it (a copy into
// it grows it), or of one block.
enum room_old_t { kNoOld, kLargeOld, kSmallOld, kOneBlockOld };

// What the in-place warning gives as its cause.
enum room_cause_t { kNoCause, kNoSpace, kQuota };

struct room_case_t {
    const char *name;
    room_old_t old;
    bool twin;         // a second hard link: the copy road
    const char *fail;  // the shim's modes
    // The free blocks the file system reports, from the volume's blocks and
    // those the old file holds; none when null.
    long long (*avail)(long long need, long long held);
    room_road_t road;
    room_cause_t cause = kNoCause;
    const char *reason = "";  // of the refusal
    friend void PrintTo(const room_case_t &row, std::ostream *os) { *os << row.name; }
};

const char *const kNoSpaceLeft = "No space left on device.\n";

// The free space the file system reports decides the road, counted in its
// blocks: beside the old file when the volume fits there (a copy into the
// old file also needs its growth), else in the old file's place with a
// warning when it fits there, else beside anyway. Wherever the road is
// beside, the old output survives a failure at the close; a road wrongly
// taken in place would have destroyed it. Where the file system cannot
// reserve, a volume that fits nowhere is refused at the set-up. The room is
// otherwise reserved in the file the volume goes into: a refusal beside the
// old file takes the road in its place, one in the old file too (a full
// disk, a quota, a size limit) refuses the run and keeps the old file, and a
// file system that cannot reserve changes nothing.
const room_case_t kRoomCases[] = {
    // The free space alone, as the file system reports it.
    {"RenameRoadExactFit", kLargeOld, false, "", [](long long need, long long) { return need; }, kBeside},
    {"RenameRoadExactFitFailingAtTheClose", kLargeOld, false, "", [](long long need, long long) { return need; },
     kFailsAtClose},
    {"RenameRoadOneBlockShort", kLargeOld, false, "", [](long long need, long long) { return need - 1; }, kInPlace,
     kNoSpace},
    {"CopyRoadExactFitWithTheGrowth", kSmallOld, true, "",
     [](long long need, long long held) { return need + (need - held); }, kCopy},
    {"CopyRoadExactFitWithTheGrowthFailingAtTheClose", kSmallOld, true, "",
     [](long long need, long long held) { return need + (need - held); }, kFailsAtClose},
    {"CopyRoadOneBlockShortOfTheGrowth", kSmallOld, true, "",
     [](long long need, long long held) { return need + (need - held) - 1; }, kInPlace, kNoSpace},
    {"RenameRoadNoRoomBesideNorInTheOldFilesPlace", kSmallOld, false, "",
     [](long long need, long long held) { return need - held - 1; }, kBeside},
    {"RenameRoadNoRoomBesideNorInTheOldFilesPlaceFailingAtTheClose", kSmallOld, false, "",
     [](long long need, long long held) { return need - held - 1; }, kFailsAtClose},
    {"NamedFileNoRoom", kLargeOld, false, "tmpfile,", [](long long, long long) { return 0LL; }, kInPlace, kNoSpace},
    {"NewOutputNoRoom", kNoOld, false, "", [](long long, long long) { return 0LL; }, kBeside},
    {"NewOutputNoRoomFailingAtTheClose", kNoOld, false, "", [](long long, long long) { return 0LL; },
     kFailsAtClose},
    // The free space where nothing can be reserved (FUSE, some network file
    // systems).
    {"NothingReservedNewOutputExactFit", kNoOld, false, "fallocate=EOPNOTSUPP,",
     [](long long need, long long) { return need; }, kBeside},
    {"NothingReservedNewOutputOneBlockShort", kNoOld, false, "fallocate=EOPNOTSUPP,",
     [](long long need, long long) { return need - 1; }, kRefused, kNoCause, kNoSpaceLeft},
    {"NothingReservedReplacementRoomBeside", kOneBlockOld, false, "fallocate=EOPNOTSUPP,",
     [](long long need, long long) { return need; }, kBeside},
    {"NothingReservedReplacementRoomOnlyInTheOldFilesPlace", kOneBlockOld, false, "fallocate=EOPNOTSUPP,",
     [](long long need, long long) { return need - 1; }, kInPlace, kNoSpace},
    {"NothingReservedReplacementNoRoomEvenThere", kOneBlockOld, false, "fallocate=EOPNOTSUPP,",
     [](long long need, long long) { return need - 2; }, kRefused, kNoCause, kNoSpaceLeft},
    // The reservation.
    {"ReplacementNoRoomBeside", kLargeOld, false, "fallocate-unnamed=ENOSPC", nullptr, kInPlace, kNoSpace},
    {"ReplacementQuotaBeside", kLargeOld, false, "fallocate-unnamed=EDQUOT", nullptr, kInPlace, kQuota},
    {"ReplacementNoRoomAtAll", kLargeOld, false, "fallocate=ENOSPC", nullptr, kRefused, kNoCause, kNoSpaceLeft},
    {"ReplacementFileSystemCannotReserve", kLargeOld, false, "fallocate=EOPNOTSUPP", nullptr, kBeside},
    {"NewOutputFileSystemCannotReserve", kNoOld, false, "fallocate=EOPNOTSUPP", nullptr, kBeside},
    {"NewOutputFullDisk", kNoOld, false, "fallocate=ENOSPC", nullptr, kRefused, kNoCause, kNoSpaceLeft},
    {"NewOutputQuota", kNoOld, false, "fallocate=EDQUOT", nullptr, kRefused, kNoCause, "Disk quota exceeded.\n"},
    {"NewOutputTooLargeForTheFileSystem", kNoOld, false, "fallocate=EFBIG", nullptr, kRefused, kNoCause,
     "File too large.\n"},
    {"NewOutputFullDiskNamedFile", kNoOld, false, "tmpfile,fallocate=ENOSPC", nullptr, kRefused, kNoCause,
     kNoSpaceLeft},
};

using E2eOutputRoomTable = E2eOutputTable<room_case_t>;

TEST_P(E2eOutputRoomTable, TheRoomDecidesTheRoad)
{
    const room_case_t &c = GetParam();
    const std::string what = c.name;
    const long long frsize = 4096;
    const long long need = (volume_bytes() + frsize - 1) / frsize;
    const std::string where = subdir("room");
    const std::string out = where + "/out.mrc", twin = where + "/twin.mrc";
    std::string old;
    long long held = 0;
    struct stat before = {};
    if (c.old != kNoOld) {
        old = c.old == kLargeOld   ? old_bytes
              : c.old == kSmallOld ? std::string("small previous volume\n") + std::string(100000, '\x33')
                                   : std::string("previous volume\n") + std::string(3000, 'x');
        write_text_file(out, old);
        if (c.twin) {
            ASSERT_EQ(link(out.c_str(), twin.c_str()), 0);
        }
        before = status(out);
        held = (long long)before.st_blocks * 512 / frsize;
        ASSERT_TRUE(c.old == kLargeOld ? held > need : held < need) << what << ": " << held << " blocks";
    }
    std::string fail = c.fail;
    if (c.avail) {
        const long long avail = c.avail(need, held);
        ASSERT_GE(avail, 0) << what;
        fail += "statvfs=1000000:" + std::to_string(avail) + ":" + std::to_string(frsize);
    }
    if (c.road == kFailsAtClose)
        fail += ",header";
    const std::set<std::string> names = e2e_listing(where);
    const run_result_t r = run(out, fail);
    EXPECT_EQ(r.term_signal, 0) << what;
    if (c.road == kRefused) {
        expect_refused(r, out, c.reason, what);
        if (!old.empty()) {
            EXPECT_EQ(read_whole_file(out), old) << what;
        }
        EXPECT_EQ(e2e_listing(where), names) << what;
        return;
    }
    if (c.road == kFailsAtClose) {
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_NE(r.err.find(out + ": Cannot write image.\n"), std::string::npos) << what << "\n" << r.err;
        if (!old.empty()) {
            EXPECT_EQ(read_whole_file(out), old) << what << ": the old output was destroyed";
        }
        EXPECT_EQ(e2e_listing(where), names) << what;
        return;
    }
    const bool in_place = c.road == kInPlace;
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
    EXPECT_EQ(lines_with(r.out, kInPlaceWarning, ""), in_place ? 1 : 0) << what << "\n" << r.out;
    EXPECT_EQ(lines_with(r.out, "Not enough free space to write the volume beside " + out + ": ", ""),
              c.cause == kNoSpace ? 1 : 0)
        << what << "\n" << r.out;
    // The warning's start: its cause.
    const char *start = !in_place ? "Warning:"
                        : c.cause == kQuota ? "Warning: The disk quota"
                                            : "Warning: Not enough free space";
    EXPECT_EQ(lines_with(r.out, kInPlaceWarning, start), in_place ? 1 : 0) << what << "\n" << r.out;
    expect_volume(out, what);
    if (c.twin)
        expect_volume(twin, what + ", the second name");
    if (!old.empty()) {
        const struct stat after = status(out);
        EXPECT_EQ(after.st_ino == before.st_ino, c.road != kBeside)
            << what << ": " << (c.road == kBeside ? "the old inode kept" : "a new inode");
    }
    std::set<std::string> expected = names;
    expected.insert("out.mrc");
    EXPECT_EQ(e2e_listing(where), expected) << what;
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eOutputRoomTable, ::testing::ValuesIn(kRoomCases), row_name<room_case_t>);

// A full disk is found by the writer: the run fails, no header is written,
// and nothing hangs.
TEST_F(E2eOutputRoom, OutputThatCannotBeWritten)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    const auto plain_args = [&](const std::string &output, std::vector<std::string> extra) {
        std::vector<std::string> a = {"-a", tlt, "-i", ts, "-o", output};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    for (const char *method : {"WBP", "SIRT"}) {
        std::vector<std::string> extra = {"-f", "-t", "4"};
        if (std::string(method) == "SIRT")
            extra.insert(extra.end(), {"-S", "-l", "3"});
        const run_result_t r = e2e_run(plain_args("/dev/full", extra));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << method;
        EXPECT_NE(r.err.find("/dev/full: Cannot write image.\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Reconstruction unsuccessful!\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Reconstruction successful!"), std::string::npos);
    }
    // The per-worker times come before the verdict.
    const run_result_t r = e2e_run(plain_args("/dev/full", {"-f", "-t", "2", "-v", "3"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Worker 1 times (in sec.):\n\tReal     = "), std::string::npos);

    // A directory that does not exist cannot hold the output.
    const std::string nowhere = dir.file("no/such/dir/out.mrc");
    const run_result_t c = e2e_run(plain_args(nowhere, {"-f"}));
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, nowhere + ": Cannot create image.\n" + nowhere + ": No such file or directory.\n");
}

// A small file system with room for the new volume only where the old one
// stands: written in place, with a warning.
TEST_F(E2eOutputRoom, SmallFileSystem)
{
    own_mount_namespace();
    // 8 MiB of volume; 17.8 MB of the old one leave 7.4 MB of the 24 MiB.
    const e2e_series_t wide = e2e_make_series(256, 32, 61, 32);
    const std::string wide_ts = dir.file("wide.mrc"), wide_tlt = dir.file("wide.tlt");
    e2e_write_series(wide, wide_ts, wide_tlt);
    const std::string wide_ref = dir.file("wide-reference.mrc");
    ASSERT_EQ(e2e_run({"-a", wide_tlt, "-i", wide_ts, "-o", wide_ref, "-f", "-v", "0"}).status, 0);
    const std::string small = subdir("small");
    const mount_t tmpfs("tmpfs", small, "tmpfs", 0, "size=24m,mode=0755");
    if (tmpfs.error)
        GTEST_SKIP() << "tmpfs mount refused: " << std::strerror(tmpfs.error);
    const std::string full = small + "/out.mrc";
    write_text_file(full, std::string(17800000, '\x5a'));
    const run_result_t r = e2e_run({"-a", wide_tlt, "-i", wide_ts, "-o", full, "-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_with(r.out, kInPlaceWarning, "Warning: "), 1) << r.out;
    const e2e_volume_t got = e2e_read_volume(full), want = e2e_read_volume(wide_ref);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.nx * got.ny * got.nz, 256 * 256 * 32);
    EXPECT_TRUE(got.data == want.data);
    EXPECT_EQ(e2e_listing(small), (std::set<std::string>{"out.mrc"}));
}

struct block_count_case_t {
    const char *name;
    const char *type;  // of the file system mounted, or none
    const char *data;
    const char *fail;
    friend void PrintTo(const block_count_case_t &row, std::ostream *os) { *os << row.name; }
};

const block_count_case_t kBlockCountCases[] = {
    {"Ramfs", "ramfs", "mode=0755", ""},
    {"TmpfsOfSize0", "tmpfs", "size=0,mode=0755", ""},
    {"ShimStatvfsWithoutBlocks", nullptr, nullptr, "statvfs=0:0:4096"},
};

using E2eOutputBlockCount = E2eOutputTable<block_count_case_t>;

// A file system that reports no total blocks (ramfs, tmpfs without a size)
// has no free space to compare with: the volume is written beside the old
// output as anywhere else, which an interrupted run leaves whole.
TEST_P(E2eOutputBlockCount, NoBlockCount)
{
    const block_count_case_t &round = GetParam();
    own_mount_namespace();
    const std::string where = subdir("blocks");
    std::unique_ptr<mount_t> mounted;
    if (round.type) {
        mounted.reset(new mount_t(round.type, where, round.type, 0, round.data));
        if (mounted->error)
            GTEST_SKIP() << round.name << ": mount refused: " << std::strerror(mounted->error);
    }
    const std::string out = where + "/out.mrc";
    make_output(out);
    const ino_t before = inode_of(out);
    run_options_t options;
    if (*round.fail)
        options.env = e2e_fail_env(round.fail);
    const run_result_t r = run_binary_with(KYVANE_BINARY, args(out), options);
    EXPECT_EQ(r.status, 0) << round.name << "\n" << r.err;
    EXPECT_EQ(lines_with(r.out, kInPlaceWarning, ""), 0) << round.name << "\n" << r.out;
    EXPECT_NE(inode_of(out), before) << round.name << ": written in place";
    expect_volume(out, round.name);
    EXPECT_EQ(e2e_listing(where), std::set<std::string>{"out.mrc"}) << round.name;

    make_output(out);
    options.signal = SIGINT;
    options.trigger = [&](int pid) { return e2e_writing_a_file(pid, where); };
    const run_result_t stopped = run_binary_with(KYVANE_BINARY, args(out, kLongRun), options);
    EXPECT_TRUE(stopped.signal_sent) << round.name;
    EXPECT_EQ(stopped.term_signal, SIGINT) << round.name << "\n" << stopped.err;
    EXPECT_TRUE(read_whole_file(out) == old_bytes) << round.name << ": the old output was damaged";
    EXPECT_EQ(e2e_listing(where), std::set<std::string>{"out.mrc"}) << round.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eOutputBlockCount, ::testing::ValuesIn(kBlockCountCases),
                         row_name<block_count_case_t>);

// An old output written over is reserved for the volume again once cut:
// room another writer took meanwhile refuses the run at the set-up, not
// part-way.
TEST_F(E2eOutputRoom, OldFileFullOnceCut)
{
    const std::string where = subdir("refill"), out = where + "/out.mrc";
    write_text_file(out, "previous volume\n" + std::string(3000, 'x'));
    const run_result_t r = run(out, "fallocate-unnamed=ENOSPC,refill=ENOSPC");
    expect_refused(r, out, kNoSpaceLeft, "full once cut");
    EXPECT_EQ(e2e_listing(where), std::set<std::string>{"out.mrc"});
}

// A hard-linked output smaller than the volume is copied into at the close,
// its room reserved past its end at the set-up. A run that does not copy
// into it (a failure during the run or at the close, a stop signal before
// the copy) leaves its bytes, its blocks and its time as they were; an old
// file that cannot grow refuses the run at the set-up with the reason, and
// one whose file system cannot reserve takes the volume all the same.
TEST_F(E2eOutputRoom, OldFileKeepsItsBlocksWhereNoCopyComes)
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
        {"old file refusing its cut", "fallocate-unnamed=ENOSPC,cut=EIO", 0,
         ": Cannot create image.\nOUT: Input/output error.\n", false},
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
        const run_result_t r = run(out, c.fail, options);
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

// Whatever descriptor limit the run has, it either ends with the whole
// volume, or fails before the reconstruction with the old output as it
// was: never after all the work.
TEST_F(E2eOutputRoom, DescriptorLimits)
{
    int succeeded = 0;
    for (const bool replace : {false, true}) {
        for (int limit = 4; limit <= 12; limit++) {
            const std::string what =
                std::string(replace ? "replacing" : "new output") + ", " + std::to_string(limit) + " descriptors";
            const std::string where = subdir("limit-" + std::to_string(replace) + "-" + std::to_string(limit));
            const std::string out = where + "/out.mrc";
            if (replace)
                make_output(out);
            const std::set<std::string> names = e2e_listing(where);
            run_options_t options;
            options.open_files_limit = limit;
            // The leak checker at exit needs descriptors of its own.
            const char *asan = std::getenv("ASAN_OPTIONS");
            options.env = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"};
            const run_result_t r = run_binary_with(KYVANE_BINARY, args(out), options);
            EXPECT_FALSE(r.timed_out) << what;
            EXPECT_EQ(r.term_signal, 0) << what << "\n" << r.err;
            if (r.status == 0) {
                succeeded++;
                expect_volume(out, what);
                EXPECT_EQ(e2e_listing(where), std::set<std::string>{"out.mrc"}) << what;
                continue;
            }
            EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
            EXPECT_EQ(r.out.find(kInfoBlock), std::string::npos) << what << ": failed after set-up\n"
                                                                  << r.err;
            // Said of the output only as a plain resource shortage.
            if (r.err.find(out) != std::string::npos) {
                EXPECT_EQ(r.err, out + ": Out of resources.\n" + out + ": Too many open files.\n") << what;
            }
            EXPECT_TRUE(read_whole_file(out) == (replace ? old_bytes : std::string())) << what;
            EXPECT_EQ(e2e_listing(where), names) << what;
        }
    }
    // The table means something only where the larger limits succeed.
    EXPECT_GE(succeeded, 2);
}

// On the named-file road the signal guard's descriptor of the directory is
// one the set-up takes: at every descriptor limit the run is either refused
// at the set-up or guarded, so a stop signal while the volume is still
// hidden leaves nothing behind.
TEST_F(E2eOutputRoom, SignalGuardWithinTheDescriptorLimit)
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

// A block device smaller than the volume is refused at the set-up, by its
// name and through a descriptor, with the sizes; its bytes stay.
TEST_F(E2eOutputRoom, BlockDeviceSmallerThanTheVolume)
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

}  // namespace

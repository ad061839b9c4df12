// The fixture of the end-to-end tests of the output road: a small series and
// its reference volume, a previous output of a chosen mode and owner in a
// directory of a chosen mode and owner, and runs of the program on them; and
// the same fixture for a table whose rows ctest runs, and skips, one by one.
#ifndef KYVANE_TESTS_DRIVER_E2E_OUTPUT_FIXTURE_H
#define KYVANE_TESTS_DRIVER_E2E_OUTPUT_FIXTURE_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/driver/e2e_output_disk.h"
#include "tests/driver/e2e_output_runs.h"
#include "tests/driver/e2e_output_system.h"
#include "tests/driver/e2e_util.h"

class E2eOutput : public ::testing::Test {
protected:
    scratch_dir_t dir;
    e2e_series_t series = e2e_make_series(64, 16, 61, 32);
    std::string ts = dir.file("series.mrc"), tlt = dir.file("series.tlt");
    // Longer than the volume (64 x 64 x 16 floats): a volume written into
    // the old file must also cut it to its own length.
    std::string old_bytes = std::string("previous volume\n") + std::string(300000, '\x5a');
    e2e_volume_t ref;

    void SetUp() override
    {
        // They give files to other users, set inode flags, mount, and run
        // the program as another user: only root can (CI runs as root).
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: these tests act as several users";
        // Reachable and readable by the ordinary user.
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        e2e_write_series(series, ts, tlt);
        const run_result_t r = e2e_run(args(dir.file("reference.mrc")));
        ASSERT_EQ(r.status, 0) << r.err;
        ref = e2e_read_volume(dir.file("reference.mrc"));
        ASSERT_TRUE(ref.ok);
    }

    std::vector<std::string> args(const std::string &output, std::vector<std::string> extra = {})
    {
        std::vector<std::string> a = {"-a", tlt, "-i", ts, "-o", output, "-f", "-t", "2"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // Runs the program on out with the shim's modes (none when empty; they
    // replace the options' environment).
    run_result_t run(const std::string &out, const std::string &fail = "", run_options_t options = {},
                     std::vector<std::string> extra = {})
    {
        if (!fail.empty())
            options.env = e2e_fail_env(fail);
        return run_binary_with(KYVANE_BINARY, args(out, extra), options);
    }

    // The volume's size in bytes, as the room rule counts it.
    long long volume_bytes() const { return 1024 + 4LL * ref.nx * ref.ny * ref.nz; }

    static struct stat status(const std::string &path)
    {
        struct stat st = {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
        return st;
    }

    static void own(const std::string &path, int uid, int gid)
    {
        if ((uid_t)uid != geteuid() || (gid_t)gid != getegid()) {
            EXPECT_EQ(chown(path.c_str(), (uid_t)uid, (gid_t)gid), 0) << path;
        }
    }

    // A directory of the scratch directory with exactly this mode and owner.
    std::string subdir(const std::string &name, mode_t mode = 0755, int uid = 0, int gid = 0)
    {
        const std::string path = dir.file(name);
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        own(path, uid, gid);
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
        return path;
    }

    // The previous output, with exactly this mode and owner.
    void make_output(const std::string &path, mode_t mode = 0644, int uid = 0, int gid = 0)
    {
        write_text_file(path, old_bytes);
        own(path, uid, gid);
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    }

    // The whole volume of the run, nothing before or after it.
    void expect_volume(const std::string &path, const std::string &what)
    {
        const e2e_volume_t v = e2e_read_volume(path);
        std::error_code ec;  // a missing file is reported, not thrown
        EXPECT_TRUE(v.ok && v.nx == ref.nx && v.ny == ref.ny && v.nz == ref.nz && v.data == ref.data)
            << what << ": not the volume at " << path << " (" << v.nx << " x " << v.ny << " x "
            << v.nz << ", " << std::filesystem::file_size(path, ec) << " bytes)";
    }
};

// A table of cases, a test of its own per row: a row this machine cannot run
// calls GTEST_SKIP with its reason, which ctest reports as skipped while the
// table's other rows pass or fail on their own. Each row has a name, which
// names its test, and prints as it (a friend PrintTo), so that the test's
// name in ctest stays the same from build to build.
template <class Row>
class E2eOutputTable : public E2eOutput, public ::testing::WithParamInterface<Row> {};

// The row's name in the test's name.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row> &info)
{
    return info.param.name;
}

#endif

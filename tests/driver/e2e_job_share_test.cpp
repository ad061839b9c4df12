// A batch job's share of the machine: the CPUs it may run on and its
// control group's memory limit size a default run; -t and -M stay as given.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/sysinfo.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/driver/e2e_util.h"
#include "tests/host/sysfs_fixture.h"

namespace {

// The core of a CPU as the kernel numbers it, "" when not known.
std::string core_of(int cpu)
{
    const std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::string package, core;
    std::ifstream(topology + "physical_package_id") >> package;
    std::ifstream(topology + "core_id") >> core;
    return core.empty() ? "" : package + ":" + core;
}

class E2eJobShare : public ::testing::Test {
protected:
    scratch_dir_t dir;
    e2e_series_t series = e2e_make_series(64, 16, 41, 32);
    std::string ts = dir.file("series.mrc"), tlt = dir.file("series.tlt");

    void SetUp() override { e2e_write_series(series, ts, tlt); }

    std::vector<std::string> args(std::vector<std::string> extra)
    {
        std::vector<std::string> a = {"-a", tlt, "-i", ts, "-o", dir.file("out.mrc"), "-f"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

// Two CPUs of different cores: a default run starts two workers, with or
// without hyper-threads; -t still decides; -d still describes the host.
TEST_F(E2eJobShare, AffinityMaskSetsTheDefaultThreadCount)
{
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int a = -1, b = -1;
    for (int c = 0; c < CPU_SETSIZE && b < 0; ++c) {
        if (!CPU_ISSET(c, &mine) || core_of(c).empty()) continue;
        if (a < 0)
            a = c;
        else if (core_of(c) != core_of(a))
            b = c;
    }
    if (b < 0) GTEST_SKIP() << "this process may not run on two cores";
    const run_result_t host = e2e_run({"-d"});
    ASSERT_EQ(host.status, 0) << host.err;

    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(a, &two);
    CPU_SET(b, &two);
    // The child inherits the mask of the thread that forks it.
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    struct Case {
        std::vector<std::string> extra;
        const char *want;
    } const cases[] = {
        {{}, "\n2 thread(s) will be created.\n"},
        {{"-H"}, "\n2 thread(s) will be created.\n"},
        {{"-t", "3"}, "\n3 thread(s) will be created.\n"},
    };
    std::vector<run_result_t> runs;
    for (const Case &c : cases) runs.push_back(e2e_run(args(c.extra)));
    const run_result_t restricted_host = e2e_run({"-d"});
    sched_setaffinity(0, sizeof mine, &mine);

    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].status, 0) << runs[i].err;
        EXPECT_NE(runs[i].out.find(cases[i].want), std::string::npos) << i << runs[i].out;
    }
    EXPECT_EQ(restricted_host.status, 0);
    EXPECT_EQ(restricted_host.out, host.out);
}

// A control group limited to 512 MiB (a fixture tree in place of the
// system's): the default share (0.75) is of the limit and the progress line
// counts against it; a -M given is of the RAM. A limit above the RAM
// changes nothing.
TEST_F(E2eJobShare, ControlGroupLimitSetsTheDefaultMemoryShare)
{
    struct sysinfo si;
    ASSERT_EQ(sysinfo(&si), 0);
    const double ram = static_cast<double>(si.totalram) * si.mem_unit;
    if (ram < 2.0 * (1ull << 30)) GTEST_SKIP() << "less than 2 GiB of RAM";
    auto top_ram = [](double bytes) {
        char text[64];
        std::snprintf(text, sizeof text, "Top RAM    = %6.2f GB\n", bytes / (1ull << 30));
        return std::string(text);
    };

    FixtureDir fx;
    fx.put("proc/self/mountinfo", "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    fx.put("proc/self/cgroup", "0::/job/step\n");
    fx.put("sys/fs/cgroup/job/step/memory.max", "max\n");
    fx.put("sys/fs/cgroup/job/memory.max", "536870912\n");
    std::string root = fx.path("");
    root.pop_back();
    FixtureDir above;  // a limit of 1 PiB
    above.put("proc/self/mountinfo", "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    above.put("proc/self/cgroup", "0::/job\n");
    above.put("sys/fs/cgroup/job/memory.max", "1125899906842624\n");
    std::string above_root = above.path("");
    above_root.pop_back();

    struct Case {
        const char *what;
        std::string root;
        std::vector<std::string> extra;
        std::string want;
    } const cases[] = {
        {"default share of the limit", root, {"-v", "5"}, "Top RAM    = 384.00 MB\n"},
        {"-M given: share of the RAM", root, {"-v", "5", "-M", "0.5"}, top_ram(0.5 * ram)},
        {"progress line against the limit", root, {}, "(RAM usage: "},
        {"limit above the RAM", above_root, {"-v", "5"}, top_ram(0.75 * ram)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run_options_t o;
        o.env = e2e_fail_env("cgroup-root=" + c.root);
        const run_result_t r = run_binary_with(KYVANE_BINARY, args(c.extra), o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
        if (c.extra.empty()) {
            // Every progress figure ends with the limit as the total.
            size_t shown = 0;
            for (size_t at = r.out.find(c.want); at != std::string::npos; at = r.out.find(c.want, at + 1)) {
                const size_t end = r.out.find(").", at);
                ASSERT_NE(end, std::string::npos);
                EXPECT_EQ(r.out.substr(end - 8, 8), "/512.0MB") << r.out.substr(at, end - at);
                ++shown;
            }
            EXPECT_GT(shown, 0u);
        }
    }
}

}  // namespace

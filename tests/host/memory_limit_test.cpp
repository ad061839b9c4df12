// The control group's memory limit, read from fixture trees that stand in
// for /proc/self and the cgroup mounts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/memory_figures.h"
#include "tests/host/sysfs_fixture.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

const std::string kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// A hybrid host: the memory controller on a v1 hierarchy, cgroup2 beside it
// without one.
const std::string kV1Mounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "32 23 0:29 / /sys/fs/cgroup rw shared:5 - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw shared:6 - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:10 - cgroup2 cgroup2 rw\n";
const std::string kV1Groups = "5:cpu,cpuacct:/slurm/job_7\n4:memory:/slurm/job_7/step_0\n0::/slurm/job_7\n";
const char *const kUnlimitedV1 = "9223372036854771712\n";  // what v1 shows without a limit

struct Case {
    const char *name;
    std::string mountinfo;                                  // empty: no such file
    std::string cgroup;                                     // empty: no such file
    std::vector<std::pair<std::string, std::string>> files; // path under the root, text
    std::vector<std::string> dirs;                          // directories where a file is looked for
    uint64_t want;
};

TEST(MemoryLimit, FromTheControlGroupTree)
{
    const std::string step = "sys/fs/cgroup/job/step/memory.max", job = "sys/fs/cgroup/job/memory.max";
    const std::string v1 = "sys/fs/cgroup/memory/slurm/";
    const Case cases[] = {
        {"v2, max everywhere", kV2Mount, "0::/job/step\n", {{step, "max\n"}, {job, "max\n"}}, {}, 0},
        {"v2, own limit", kV2Mount, "0::/job/step\n", {{step, "536870912\n"}, {job, "max\n"}}, {}, 512 * MiB},
        {"v2, a parent's limit holds below it", kV2Mount, "0::/job/step\n",
         {{step, "max\n"}, {job, "1073741824\n"}}, {}, 1024 * MiB},
        {"v2, the lowest up the tree", kV2Mount, "0::/job/step\n",
         {{step, "2147483648\n"}, {job, "1073741824\n"}}, {}, 1024 * MiB},
        {"v1 memory controller, hybrid host", kV1Mounts, kV1Groups,
         {{v1 + "job_7/step_0/memory.limit_in_bytes", kUnlimitedV1},
          {v1 + "job_7/memory.limit_in_bytes", "805306368\n"},
          {v1 + "memory.limit_in_bytes", kUnlimitedV1},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", kUnlimitedV1},
          // Not the memory controller's hierarchy: never read.
          {"sys/fs/cgroup/cpu,cpuacct/slurm/job_7/memory.limit_in_bytes", "1048576\n"},
          {"sys/fs/cgroup/unified/slurm/job_7/memory.max", "max\n"}},
         {}, 768 * MiB},
        // A container's own cgroup namespace shows its group at the mount
        // point: the part of the path above it is not in the tree.
        {"mount showing a group at its root", "30 23 0:26 /job/7 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         "0::/job/7/step\n",
         {{"sys/fs/cgroup/step/memory.max", "max\n"},
          {"sys/fs/cgroup/memory.max", "268435456\n"},
          {"sys/fs/cgroup/job/7/step/memory.max", "1048576\n"}},
         {}, 256 * MiB},
        {"mount point with a blank", "30 23 0:26 / /sys/fs/cg\\040root rw - cgroup2 cgroup2 rw\n", "0::/job\n",
         {{"sys/fs/cg root/job/memory.max", "134217728\n"}}, {}, 128 * MiB},
        {"no cgroup mount", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "0::/job/step\n",
         {{step, "536870912\n"}}, {}, 0},
        {"no group of this process", kV2Mount, "", {{step, "536870912\n"}}, {}, 0},
        {"no mount table", "", "0::/job/step\n", {{step, "536870912\n"}}, {}, 0},
        {"own limit unreadable, parent's counts", kV2Mount, "0::/job/step\n", {{job, "1073741824\n"}}, {step},
         1024 * MiB},
        {"unreadable and no parent limit", kV2Mount, "0::/job/step\n", {{job, "max\n"}}, {step}, 0},
        {"not a number", kV2Mount, "0::/job/step\n", {{step, "512M\n"}, {job, "\n"}}, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureDir fx;
        fx.mkdir("proc/self");
        if (!c.mountinfo.empty()) fx.put("proc/self/mountinfo", c.mountinfo);
        if (!c.cgroup.empty()) fx.put("proc/self/cgroup", c.cgroup);
        for (const auto &f : c.files) fx.put(f.first, f.second);
        for (const auto &d : c.dirs) fx.mkdir(d);
        std::string root = fx.path("");
        root.pop_back();  // the paths read start with '/'
        EXPECT_EQ(sysinfo_memory_limit_under(root.c_str()), c.want);
    }
}

}  // namespace

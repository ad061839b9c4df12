/*
 * Exercises the cpuinfo fallback of the system probe by writing a cpuinfo text into a fixture tree
 * and probing it through an env that carries the allowed CPU set, an L1 data size and a fake
 * CPUID. The probe returns a linked list of package records in reverse reading order, followed by
 * one summary record with package_id -1. The tests check the per-package topology, the cache
 * figures, which CPUs ran CPUID, and the printed report.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/sysinfo.h"
#include "host/sysinfo_env.h"
#include "tests/host/sysfs_fixture.h"

namespace {

// Each entry carries a model name that contains "processor", as some
// virtual CPUs report, which must not count as a processor line.
std::string entries(int count, const std::string &body)
{
    // Each entry gets its index as processor number, then the caller's body, then a flags line and
    // a blank line that ends the entry.
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "processor\t: " + std::to_string(i) + "\nvendor_id\t: x\nmodel name\t: Common KVM processor\n" + body +
                "flags\t\t: fpu sse avx\n\n";
    return text;
}

sysinfo_t *probe_text(const FixtureDir &fx, const std::string &text, const cpu_set_t *allowed = nullptr,
                      long l1d = 32768, const char *vendor = "GenuineIntel")
{
    // Every probe rereads this file, so writing it again before a probe replaces the text the
    // previous probe saw.
    fx.put("cpuinfo", text);
    sysinfo_env_t env = fixture_env(fx, allowed, l1d);
    // The vendor is set through fake_cpuid_t itself rather than the env. It is what the Intel and
    // non-Intel cases compare.
    fake_cpuid_t::vendor() = vendor;
    return sysinfo_probe_cpuinfo_env(&env);
}

TEST(SysinfoCpuinfo, PackagesFromProcessorEntries)
{
    struct Case {
        const char *name;
        std::string text;
        const char *vendor;
        int records, cores, logical, tpc, features, llc_kb;
    };
    const std::string quad_ht = "physical id\t: 0\nsiblings\t: 8\ncpu cores\t: 4\ncache size\t: 8192 KB\n";
    const Case cases[] = {
        {"one hyper-threaded package", entries(8, quad_ht), "GenuineIntel", 1, 4, 8, 2, 15, 8192},
        {"same, not Intel: no ht bit", entries(8, quad_ht), "AuthenticAMD", 1, 4, 8, 2, 7, 8192},
        {"6 siblings on 4 cores round up", entries(1, "physical id : 0\nsiblings : 6\ncpu cores : 4\ncache size : 6144 KB\n"),
         "GenuineIntel", 1, 4, 6, 2, 15, 6144},
        {"no cache size line", entries(2, "physical id : 0\nsiblings : 2\ncpu cores : 2\n"), "AuthenticAMD", 1, 2, 2,
         1, 7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureDir fx;
        sysinfo_t *list = probe_text(fx, c.text, nullptr, 32768, c.vendor);
        ASSERT_NE(list, nullptr);
        int n = 0;
        // Stopping at the record whose next is null leaves the summary record out of the package
        // count.
        for (sysinfo_t *r = list; r->next; r = r->next) ++n;
        EXPECT_EQ(n, c.records);
        const sysinfo_t *sum = static_cast<sysinfo_t *>(list_last(list));
        // A single package must make the summary record carry the same figures as the package
        // record.
        for (const sysinfo_t *r : {static_cast<const sysinfo_t *>(list), sum}) {
            EXPECT_EQ(r->cores, c.cores);
            EXPECT_EQ(r->logical, c.logical);
            // Six siblings on four cores gives 1.5 threads per core, and the expected value of 2
            // shows it rounds up.
            EXPECT_EQ(r->threads_per_core, c.tpc);
            EXPECT_EQ(r->features, c.features);
            EXPECT_EQ(r->llc.level, 0);
            EXPECT_EQ(r->llc.size_kb, c.llc_kb);
            // With no cache size line, the LLC is shared by nobody, so both share counts are 0
            // rather than the package's counts.
            EXPECT_EQ(r->llc.shared_cores, c.llc_kb ? c.cores : 0);
            EXPECT_EQ(r->llc.shared_logical, c.llc_kb ? c.logical : 0);
            // The 32768 bytes passed as L1 data size show up here in KB.
            EXPECT_EQ(r->l1.size_kb, 32);
            EXPECT_EQ(r->l1.shared_cores, 1);
            EXPECT_EQ(r->l1.shared_logical, c.tpc);
        }
        EXPECT_EQ(list->package_id, 0);
        EXPECT_EQ(list->from_cpuinfo, 1);
        // The model name comes from the fake CPUID, not from the entries' "Common KVM processor"
        // line.
        EXPECT_STREQ(list->model_name, "Test CPU @ 3.00GHz");
        list_free(list);
    }
}

TEST(SysinfoCpuinfo, EntriesWithoutTopologyAreNumberedInListOrder)
{
    FixtureDir fx;
    sysinfo_t *list = probe_text(fx, entries(3, ""));
    ASSERT_NE(list, nullptr);
    // Prepended: the entry read last (processor 2) comes first and gets id 0.
    std::vector<int> ids;
    for (sysinfo_t *r = list; r->next; r = r->next) {
        ids.push_back(r->package_id);
        EXPECT_EQ(r->cores, 1);
        EXPECT_EQ(r->logical, 1);
        EXPECT_EQ(r->threads_per_core, 1);
    }
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
    // CPUID ran once per entry, on CPUs 0, 1 and 2 in reading order.
    EXPECT_EQ(fake_cpuid_t::calls(), (std::vector<int>{0, 1, 2}));
    const sysinfo_t *sum = static_cast<sysinfo_t *>(list_last(list));
    EXPECT_EQ(sum->cores, 3);
    EXPECT_EQ(sum->logical, 3);
    EXPECT_EQ(sum->llc.size_kb, 0);
    list_free(list);
}

TEST(SysinfoCpuinfo, NoL1SizePrintsZeroRows)
{
    FixtureDir fx;
    // An L1 size of -1 stands for no known L1 size.
    sysinfo_t *list = probe_text(fx, entries(1, "physical id : 0\ncache size : 512 KB\n"), nullptr, -1);
    ASSERT_NE(list, nullptr);
    testing::internal::CaptureStdout();
    sysinfo_print(list);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string rows = "L1 cache size         : 0 KB\nL1 shared by          : 0 cores, 0 logical\n";
    const size_t first = out.find(rows);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(rows, first + 1), std::string::npos) << out;  // summary block too
    // rfind starting at position 0 can only match at the start, so this checks that the output
    // begins with the fallback notice followed by the first record.
    EXPECT_EQ(out.rfind("Using /proc/cpuinfo instead of Sysfs (some info may be inaccurate).\n\n"
                        "Processor             : 0\n",
                        0),
              0u);
    list_free(list);
}

// Keyed lines ahead of the first processor entry belong to no package:
// they must not reach the summary record.
TEST(SysinfoCpuinfo, KeyedLinesBeforeTheFirstProcessorAreIgnored)
{
    FixtureDir fx;
    sysinfo_t *list = probe_text(fx, "cache size : 512 KB\nphysical id : 0\nsiblings : 9\ncpu cores : 7\n\n" +
                                         entries(2, "physical id : 0\nsiblings : 2\ncpu cores : 2\n"
                                                    "cache size : 4096 KB\n"));
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    // With one package, the record after it must be the summary and the last one.
    const sysinfo_t *sum = list->next;
    EXPECT_EQ(sum->next, nullptr);
    EXPECT_EQ(list->package_id, 0);
    EXPECT_EQ(sum->package_id, -1);
    // The stray lines claimed 7 cores, 9 siblings and 512 KB. The summary holds only the real
    // entries' 2, 2 and 4096 KB.
    EXPECT_EQ(sum->cores, 2);
    EXPECT_EQ(sum->logical, 2);
    EXPECT_EQ(sum->llc.size_kb, 4096);
    list_free(list);
}

// A CPUID answer that tells which CPU gave it.
int cpuid_naming_cpu(int cpu, sysinfo_t *r)
{
    // The fake runs first so its other fields are filled in. Then the model name is overwritten so
    // each record shows which CPU answered.
    fake_cpuid_t::run(cpu, r);
    std::snprintf(r->model_name, sizeof r->model_name, "CPU %d", cpu);
    return 0;
}

TEST(SysinfoCpuinfo, CpuidRunsOnAllowedCpus)
{
    FixtureDir fx;
    std::string text;
    for (int i = 0; i < 8; ++i)
        text += "processor : " + std::to_string(i) + "\nphysical id : " + std::to_string(i / 4) +
                "\nsiblings : 4\ncpu cores : 4\n\n";
    cpu_set_t set;
    CPU_ZERO(&set);
    // CPUs 0-3 form package 0 and CPUs 4-7 form package 1.
    CPU_SET(2, &set);  // package 0 only through its third CPU; package 1 none
    CPU_SET(3, &set);
    sysinfo_t *list = probe_text(fx, text, &set);
    ASSERT_NE(list, nullptr);
    const sysinfo_t *p1 = list, *p0 = list->next;
    EXPECT_EQ(p1->package_id, 1);
    EXPECT_EQ(p0->package_id, 0);
    // Siblings equal cpu cores here, and features is 7 even with the Intel vendor.
    EXPECT_EQ(p0->features, 7);
    EXPECT_EQ(p1->features, 7);
    EXPECT_STREQ(p0->vendor_id, "GenuineIntel");
    EXPECT_EQ(static_cast<sysinfo_t *>(list_last(list))->features, 7);
    // CPU 2 answers for package 0, the lowest allowed CPU (2) for package 1.
    EXPECT_EQ(fake_cpuid_t::calls().front(), 2);
    EXPECT_EQ(fake_cpuid_t::calls().back(), 2);
    list_free(list);

    // Each package answered by an allowed CPU of its own, met in a later
    // entry that merges into the package's record.
    CPU_ZERO(&set);
    CPU_SET(1, &set);
    CPU_SET(6, &set);
    fx.put("cpuinfo", text);
    sysinfo_env_t env = fixture_env(fx, &set);
    // With this hook, the model name records which CPU answered, which the vendor fake alone does
    // not show.
    env.cpuid_run = cpuid_naming_cpu;
    list = sysinfo_probe_cpuinfo_env(&env);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    // The list starts with package 1, which was read last. CPU 6 answers for it, and CPU 1 answers
    // for package 0 even though CPU 0's entry came first.
    EXPECT_STREQ(list->model_name, "CPU 6");
    EXPECT_STREQ(list->next->model_name, "CPU 1");
    EXPECT_EQ(list->features, 7);
    EXPECT_EQ(fake_cpuid_t::calls(), (std::vector<int>{1, 6}));
    list_free(list);
}

// Two packages of two cores of two threads: processor i is in package
// i / 4, core i % 2. Without core ids each processor counts as a core.
TEST(SysinfoCpuinfo, CoresAndLogicalCpusTheProcessMayUse)
{
    struct Case {
        bool core_ids;
        std::vector<int> allowed;  // empty: every CPU
        int cores, logical;
    };
    // For {0, 1, 4}: CPU 0 is package 0 core 0, CPU 1 is package 0 core 1, and CPU 4 is package 1
    // core 0, which makes 3 distinct cores. For {0, 2}, both CPUs are package 0 core 0.
    const Case cases[] = {
        {true, {}, 4, 8},
        {true, {0, 2}, 1, 2},     // both threads of one core
        {true, {0, 1, 4}, 3, 3},  // core 0 of package 1 is not core 0 of package 0
        {false, {0, 2}, 2, 2},
    };
    for (const Case &c : cases) {
        FixtureDir fx;
        std::string text;
        for (int i = 0; i < 8; ++i)
            text += "processor : " + std::to_string(i) + "\nphysical id : " + std::to_string(i / 4) +
                    "\nsiblings : 4\n" + (c.core_ids ? "core id : " + std::to_string(i % 2) + "\n" : "") +
                    "cpu cores : 2\n\n";
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : c.allowed) CPU_SET(cpu, &set);
        sysinfo_t *list = probe_text(fx, text, c.allowed.empty() ? nullptr : &set);
        ASSERT_NE(list, nullptr);
        const sysinfo_t *sum = static_cast<sysinfo_t *>(list_last(list));
        EXPECT_EQ(sum->allowed_cores, c.cores) << c.core_ids << c.allowed.size();
        EXPECT_EQ(sum->allowed_logical, c.logical) << c.core_ids << c.allowed.size();
        // The allowed set narrows only the allowed_* counts; the totals stay at 4 cores and 8
        // logical CPUs.
        EXPECT_EQ(sum->cores, 4);
        EXPECT_EQ(sum->logical, 8);
        list_free(list);
    }
}

TEST(SysinfoCpuinfo, NothingToDescribe)
{
    FixtureDir fx;
    sysinfo_env_t env = fixture_env(fx);
    EXPECT_EQ(sysinfo_probe_cpuinfo_env(&env), nullptr);  // no file
    fx.put("cpuinfo", "vendor_id : GenuineIntel\ncache size : 512 KB\n");
    // Keyed lines alone, without any processor line, describe nothing and give a null list.
    EXPECT_EQ(sysinfo_probe_cpuinfo_env(&env), nullptr);  // no processor line
}

}  // namespace

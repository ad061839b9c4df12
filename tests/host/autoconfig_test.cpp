/*
 * Tests how the program picks its tuning from what it knows of the host and the files. This covers
 * the vector extension, thread count, cache and L1 block sizes, hyper-threading, the I/O read and
 * write blocks, and the split factor. Host summaries are built by hand with host_summary and
 * job_on, or written as a fake sysfs tree by put_host and read back through
 * sysinfo_probe_sysfs_env. Each case starts from config_defaults and sets only the requested
 * fields. It then captures standard output or error around one autoconfig call and compares the
 * printed text and the resulting config fields with the expected ones.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/config.h"
#include "host/autoconfig.h"
#include "host/sysinfo_env.h"
#include "mrc/mrc.h"
#include "tests/support/mrc_test_file.h"
#include "tests/support/scratch_dir.h"
#include "tests/host/sysfs_fixture.h"

namespace {

constexpr uint64_t GiB = 1ull << 30;

// Builds a sysinfo_t from zero, so allowed_cores and allowed_logical stay 0 unless job_on sets
// them; package_id is set to -1.
sysinfo_t host_summary(int features, int cores, int logical, sysinfo_cache_t llc, sysinfo_cache_t l1)
{
    sysinfo_t s{};
    s.package_id = -1;
    s.features = features;
    s.cores = cores;
    s.logical = logical;
    s.llc = llc;
    s.l1 = l1;
    return s;
}

// The 8-core, 16-logical machine: LLC 8192 KB shared by 4 cores / 8
// logical, L1 32 KB shared by 1 core / 2 logical.
const sysinfo_t kHtHost = host_summary(15, 8, 16, {0, 8192, 4, 8}, {1, 32, 1, 2});
// Judging by the cases, features 1 | 2 give SSE but not AVX, features 1 gives neither, and 15 or 7
// include AVX; the 512 KB block of both 6144 KB hosts is 6144 / 4 / 3.
const sysinfo_t kSseHost = host_summary(1 | 2, 4, 4, {0, 6144, 4, 4}, {1, 32, 1, 1});
const sysinfo_t kPlainHost = host_summary(1, 4, 4, {0, 6144, 4, 4}, {1, 32, 1, 1});
// With sharing counts of 0 the cases expect a 256 KB block, the same figure the failed probe
// gives.
const sysinfo_t kUnsharedHost = host_summary(15, 8, 16, {0, 8192, 0, 0}, {1, 32, 0, 0});
// 6144 / (3 x 1.6) is 1280 in single precision but 1279.99... in double;
// an L1 of 1 KB per core divides to 0.
const sysinfo_t kThreeCoreAvxHost = host_summary(7, 3, 3, {0, 6144, 3, 3}, {1, 1, 1, 1});

// kHtHost as a batch job sees it: allowed on some of its CPUs only.
sysinfo_t job_on(int cores, int logical)
{
    // Only the allowed counts change: cache size and sharing stay kHtHost's, so the expected
    // blocks match kHtHost while the thread count follows the allowed CPUs.
    sysinfo_t s = kHtHost;
    s.allowed_cores = cores;
    s.allowed_logical = logical;
    return s;
}
const sysinfo_t kJobTwoCores = job_on(2, 2);
const sysinfo_t kJobOneCoreTwoThreads = job_on(1, 2);

// One decision table row: a requested value of -1 means automatic, and vector_ext 3 means
// automatic while 0, 1 and 2 are the avx, sse and none choices named by the expected messages.
struct HwCase {
    const char *name;
    const sysinfo_t *host;  // nullptr: the probe failed
    // Passed as the third argument; it only decides the vector extension in the cases where host
    // is nullptr (1 gives AVX, 0 gives SSE).
    int host_avx;
    int vector_ext, threads, cache_block, split, ht;  // requested
    int want_vector, want_threads, want_cache, want_l1, want_ht;
    const char *want_out;
};

TEST(Autoconfig, HardwareDecisions)
{
    // Worked numbers from kHtHost: its LLC gives 8192 / 4 = 2048 KB per core, and 2048 / 1.6 =
    // 1280 with AVX; with -H the 8 logical sharers give 1024 / 1.6 = 640, and SSE's 682 is 2048 /
    // 3 truncated. The failed-probe warning names only the parameters still automatic.
    const HwCase cases[] = {
        {"all automatic", &kHtHost, 0, 3, -1, -1, -1, 0, 0, 8, 1280, 16, 0, ""},
        {"with -H", &kHtHost, 0, 3, -1, -1, -1, 1, 0, 16, 640, 8, 1, ""},
        {"with -e sse", &kHtHost, 0, 1, -1, -1, -1, 0, 1, 8, 682, 0, 0, ""},
        {"given -t, -C and -s", &kHtHost, 0, 3, 3, 100, 2, 1, 0, 3, 100, 0, 1, ""},
        {"sharing counts of 0", &kUnsharedHost, 0, 3, -1, -1, -1, 0, 0, 8, 256, 16, 0, ""},
        {"AVX block in single precision, L1 block of 0 becomes 16", &kThreeCoreAvxHost, 0, 3, -1, -1, -1, 0, 0, 3,
         1280, 16, 0, ""},
        {"-H without hyper-threading", &kSseHost, 0, 3, -1, -1, -1, 1, 1, 4, 512, 0, 0, ""},
        {"-e avx, SSE only", &kSseHost, 0, 0, -1, -1, -1, 0, 1, 4, 512, 0, 0,
         "Your system is not AVX-enabled. Trying SSE... Succeed!\n"},
        {"-e avx, no SSE", &kPlainHost, 0, 0, -1, -1, -1, 0, 2, 4, 512, 0, 0,
         "Your system is not AVX-enabled. Trying SSE... Failed!\nVectorization disabled.\n"},
        {"-e sse, no SSE", &kPlainHost, 0, 1, -1, -1, -1, 0, 2, 4, 512, 0, 0,
         "Your system is not SSE-enabled.\nVectorization disabled.\n"},
        {"automatic, plain host", &kPlainHost, 0, 3, -1, -1, -1, 0, 2, 4, 512, 0, 0, ""},
        // The caches stay shared with the rest of the host: the blocks keep
        // the host's sharing counts.
        {"job on 2 cores", &kJobTwoCores, 0, 3, -1, -1, -1, 0, 0, 2, 1280, 16, 0, ""},
        {"job on 2 cores, -H", &kJobTwoCores, 0, 3, -1, -1, -1, 1, 0, 2, 640, 8, 1, ""},
        {"job on both threads of one core", &kJobOneCoreTwoThreads, 0, 3, -1, -1, -1, 0, 0, 1, 1280, 16, 0, ""},
        {"job on both threads of one core, -H", &kJobOneCoreTwoThreads, 0, 3, -1, -1, -1, 1, 0, 2, 640, 8, 1, ""},
        {"job on 2 cores, -t given", &kJobTwoCores, 0, 3, 6, -1, -1, 0, 0, 6, 1280, 16, 0, ""},
        {"probe failed, all automatic", nullptr, 1, 3, -1, -1, -1, 1, 0, 1, 256, 16, 0,
         "Warning: Autoconfiguration failed! Parameters [-t -C -s \b] may be set to non-optimal values.\n"
         "To override this, restart the program and enter them manually.\n"},
        {"probe failed, -t and -C given, no AVX", nullptr, 0, 3, 4, 100, -1, 0, 1, 4, 100, 0, 0, ""},
        {"probe failed, -e none", nullptr, 1, 2, -1, 100, -1, 1, 2, 1, 100, 0, 0,
         "Warning: Autoconfiguration failed! Parameters [-t \b] may be set to non-optimal values.\n"
         "To override this, restart the program and enter them manually.\n"},
        {"probe failed, -e sse", nullptr, 1, 1, 2, 100, -1, 0, 1, 2, 100, 0, 0, ""},
    };
    // A fresh config per case, so no decision leaks from one row into the next.
    for (const HwCase &c : cases) {
        SCOPED_TRACE(c.name);
        config_t cfg = config_defaults;
        cfg.vector_ext = c.vector_ext;
        cfg.threads = c.threads;
        cfg.cache_block_kb = c.cache_block;
        cfg.split_factor = c.split;
        cfg.hyperthreading = c.ht;
        testing::internal::CaptureStdout();
        // Thread count with -H is bounded by the allowed logical CPUs: one core with two threads
        // gives 1 thread, or 2 with -H, while -t is taken as given even above the allowed count.
        autoconfig_hardware_from(&cfg, c.host, c.host_avx);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want_out);
        EXPECT_EQ(cfg.vector_ext, c.want_vector);
        EXPECT_EQ(cfg.threads, c.want_threads);
        EXPECT_EQ(cfg.cache_block_kb, c.want_cache);
        EXPECT_EQ(cfg.l1_block_kb, c.want_l1);
        EXPECT_EQ(cfg.hyperthreading, c.want_ht);
        // The split factor is never touched by the hardware decisions, whatever was requested.
        EXPECT_EQ(cfg.split_factor, c.split);
    }
}

TEST(Autoconfig, HardwareOnThisHost)
{
    config_t cfg = config_defaults;
    testing::internal::CaptureStdout();
    autoconfig_hardware(&cfg);
    // On the real host with everything automatic nothing is printed, so any warning or fallback
    // message here means the probe failed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(cfg.vector_ext, sysinfo_has_avx() ? 0 : 1);
    EXPECT_GE(cfg.threads, 1);
    EXPECT_GT(cfg.cache_block_kb, 0);
}

// One package of `cores` cores (CPUs 0 .. cores-1, and cores .. 2 cores-1
// as their second threads with ht) whose last level is shared by all; an
// l2_kb of 0 leaves the level-2 cache out of the tree, and l2_sharers_known
// false gives it an empty sharing map.
void put_host(const FixtureDir &fx, int cores, bool ht, int l2_kb, int llc_kb, bool l2_sharers_known = true)
{
    // Logical CPU count: with ht the second threads are numbered cores .. 2 cores - 1.
    const int n = ht ? 2 * cores : cores;
    auto hex = [](unsigned v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%x", v);
        return std::string(buf);
    };
    fx.put("cpu/kernel_max", std::to_string(n - 1) + "\n");
    fx.put("cpu/online", "0-" + std::to_string(n - 1) + "\n");
    // Mask of every CPU, for the last level shared by all; for 8 cores with ht, n is 16 and the
    // mask is "ffff".
    const std::string all = hex((1u << n) - 1);
    for (int cpu = 0; cpu < n; ++cpu) {
        const int core = cpu % cores;
        // A CPU's own core plus, with ht, its second thread: CPU 3 of 8 cores with ht gives bits 3
        // and 11, written "808".
        const std::string sib = hex((1u << core) | (ht ? 1u << (core + cores) : 0u));
        std::vector<fixture_cache_t> caches = {{1, "Data", 48, sib}, {1, "Instruction", 32, sib}};
        // A mask of "0" is how an unknown set of level-2 sharers is written.
        if (l2_kb > 0) caches.push_back({2, "Unified", l2_kb, l2_sharers_known ? sib : "0"});
        caches.push_back({3, "Unified", llc_kb, all});
        fx.add_cpu(cpu, 0, sib, caches);
    }
}

// The automatic block from a probed sysfs tree: the last level's figure
// where its report is plausible, the core's own cache where the last level
// is false or huge; -C still wins. A level-2 cache whose sharers are unknown
// tells nothing of the core's own share: a current server core's 2048 KB
// stands in for it, in the test of plausibility as in the block.
TEST(Autoconfig, CacheBlockFollowsTheCoresOwnCache)
{
    // Worked numbers: 491520 KB over 8 cores is 61440 KB each, above 16 times the 2048 KB L2, so
    // the block uses the L2: 2048 / 1.6 = 1280. 65536 / 8 = 8192 is exactly 16 x 512 and still
    // counts, giving 5120; 66560 / 8 = 8320 is above it, giving 512 / 1.6 = 320. With unknown
    // sharers the -H case keeps 1280.
    const struct {
        const char *name;
        int cores;
        bool ht;
        int l2_kb, llc_kb;
        int vector_ext, cache_block, use_ht;  // requested
        int want_block;
        bool l2_sharers_known = true;
    } cases[] = {
        {"480 MB shared by 8 cores", 8, false, 2048, 491520, 3, -1, 0, 1280},
        {"480 MB, SSE", 8, false, 2048, 491520, 1, -1, 0, 682},
        {"480 MB, -H", 8, true, 2048, 491520, 3, -1, 1, 640},
        {"480 MB, no level-2 cache in the tree", 8, false, 0, 491520, 3, -1, 0, 1280},
        {"480 MB, -C given", 8, false, 2048, 491520, 3, 4096, 0, 4096},
        {"32 MB shared by 8 cores", 8, false, 1024, 32768, 3, -1, 0, 2560},
        {"8 MB shared by 4 cores", 4, false, 256, 8192, 3, -1, 0, 1280},
        {"8 MB shared by 4 cores, -H", 4, true, 256, 8192, 3, -1, 1, 640},
        {"share 16 times the L2", 8, false, 512, 65536, 3, -1, 0, 5120},
        {"share above 16 times the L2", 8, false, 512, 66560, 3, -1, 0, 320},
        {"480 MB, L2 sharers unknown", 8, false, 1024, 491520, 3, -1, 0, 1280, false},
        {"480 MB, L2 sharers unknown, SSE", 8, false, 1024, 491520, 1, -1, 0, 682, false},
        {"1 GB, L2 sharers unknown, -H", 8, true, 1024, 1048576, 3, -1, 1, 1280, false},
        {"L2 sharers unknown, share 16 times 2048 KB", 8, false, 1024, 262144, 3, -1, 0, 20480, false},
        {"L2 sharers unknown, share above 16 times 2048 KB", 8, false, 1024, 263168, 3, -1, 0, 1280, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureDir fx;
        put_host(fx, c.cores, c.ht, c.l2_kb, c.llc_kb, c.l2_sharers_known);
        sysinfo_env_t env = fixture_env(fx);
        sysinfo_t *list = sysinfo_probe_sysfs_env(&env);
        ASSERT_NE(list, nullptr);
        config_t cfg = config_defaults;
        cfg.vector_ext = c.vector_ext;
        cfg.cache_block_kb = c.cache_block;
        cfg.hyperthreading = c.use_ht;
        testing::internal::CaptureStdout();
        // The probed list's last entry is the package summary handed to the decisions; host_avx 0
        // has no effect since the host is known.
        autoconfig_hardware_from(&cfg, static_cast<const sysinfo_t *>(list_last(list)), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        list_free(list);
        EXPECT_EQ(cfg.cache_block_kb, c.want_block);
    }
}

// mem_limit is the fraction of RAM the buffers may take; most cases keep 0.75.
struct IoCase {
    const char *name;
    int method, vector_ext, threads, width, height;
    int nx, nz;
    uint64_t ram;
    int want_block;
    double mem_limit = 0.75;
};

TEST(Autoconfig, IoBufferBonuses)
{
    // Expected blocks read as threads times 8 for AVX, 4 for SSE or 1 for none, times the bonuses
    // that fit. The need row's one-below neighbour has a top of 0.75 x 52996778 = 39747583.5,
    // truncated to 39747583, one byte short, so only 7 bonuses fit. RAM of 0 means unknown and
    // keeps the maximum.
    const IoCase cases[] = {
        {"WBP, AVX, 8 threads, 8 GiB", 1, 0, 8, 0, 0, 1024, 61, 8 * GiB, 8 * 8 * 16},
        {"WBP, AVX, 8 threads, 4 GiB", 1, 0, 8, 0, 0, 1024, 61, 4 * GiB, 8 * 8 * 10},
        {"SIRT, none, 4 threads, 4 GiB", 0, 2, 4, 0, 0, 1024, 61, 4 * GiB, 4 * 1 * 8},
        {"SSE, not even one bonus fits", 1, 1, 2, 0, 0, 1024, 61, 1 << 20, 2 * 4 * 1},
        {"unknown RAM keeps all bonuses", 1, 1, 2, 0, 0, 1024, 61, 0, 2 * 4 * 16},
        // need(8) = 8 x (249856 + 4194304) + 4194304 = 39747584 = 0.75 x 52996779, truncated:
        // a need equal to the top still fits.
        {"need equal to the top", 0, 2, 1, 0, 0, 1024, 61, 52996779, 8},
        {"top one byte below the need", 0, 2, 1, 0, 0, 1024, 61, 52996778, 7},
        {"absurd header words", 1, 0, 8, 0, 0, 2147483647, 2147483647, 8 * GiB, 8 * 8 * 1},
        {"a limit of under one byte still limits", 1, 0, 8, 0, 0, 1024, 61, 8 * GiB, 8 * 8 * 1, 1e-11},
        {"a limit of a few KB", 1, 0, 8, 0, 0, 1024, 61, 8 * GiB, 8 * 8 * 1, 1e-6},
    };
    for (const IoCase &c : cases) {
        SCOPED_TRACE(c.name);
        config_t cfg = config_defaults;
        cfg.method = c.method;
        cfg.vector_ext = c.vector_ext;
        cfg.threads = c.threads;
        cfg.width = c.width;
        cfg.height = c.height;
        cfg.mem_limit = c.mem_limit;
        testing::internal::CaptureStdout();
        // The two zeros are the resumed volume's dimensions, unused here since no resume name is
        // set.
        autoconfig_io_plan(&cfg, c.nx, c.nz, 0, 0, c.ram);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // verbosity 1
        EXPECT_EQ(cfg.read_block, c.want_block);
        EXPECT_EQ(cfg.write_block, c.want_block);
    }
}

// The verbosity-5 report shows which slice was counted.
TEST(Autoconfig, IoBufferReportAndSliceSize)
{
    // Numbers for the first case: sino 1024 x 61 x 4 = 249856 bytes, slice 1024 x 512 x 4 =
    // 2097152; 8 x 249856 + 9 x 2097152 = 20873216 bytes, 19.91 MB; the top is 0.75 x 8 GiB = 6.00
    // GB. Width 4096 counts 1024 and height 1024 gives 37.91 MB.
    struct Case {
        const char *name;
        int width, height;
        const char *resume;
        const char *want;
    };
    // SIRT, none, 1 thread, tilt series 1024 x 61, 8 GiB: need(8) = 8 (sino + slice) + slice.
    const Case cases[] = {
        {"height 513 counts 512", 0, 513, nullptr,
         "I/O buffers config:\nTop RAM    =   6.00 GB\nRAM needed =  19.91 MB (8 bonuses)\n"
         "I/O buffers set to 8,8.\n\n"},
        {"width and height beyond the tilt series count its width", 4096, 1024, nullptr,
         "I/O buffers config:\nTop RAM    =   6.00 GB\nRAM needed =  37.91 MB (8 bonuses)\n"
         "I/O buffers set to 8,8.\n\n"},
        {"resumed volume 1024 x 512", 0, 0, "resume.mrc",
         "I/O buffers config:\nTop RAM    =   6.00 GB\nRAM needed =  19.91 MB (8 bonuses)\n"
         "I/O buffers set to 8,8.\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config_t cfg = config_defaults;
        cfg.method = 0;
        cfg.vector_ext = VECTOR_EXT_NONE;
        cfg.threads = 1;
        cfg.verbosity = 5;
        cfg.width = c.width;
        cfg.height = c.height;
        cfg.resume_name = const_cast<char *>(c.resume);
        testing::internal::CaptureStdout();
        autoconfig_io_plan(&cfg, 1024, 61, 1024, 512, 8 * GiB);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
    }
}

// A float file of zeros in a scratch directory of its own.
class TempMrc {
public:
    // A mode-2 header followed by nx x ny x nz four-byte zeros, so the file is exactly as long as
    // its header describes.
    TempMrc(int nx, int ny, int nz) : path_(dir_.file("volume.mrc"))
    {
        mrc_raw_write(path_, mrc_raw_file(mrc_raw_header(nx, ny, nz, 2), "",
                                          std::string(static_cast<size_t>(nx) * ny * nz * 4, '\0')));
    }
    // A mutable char pointer because the config's file name fields take char *; it stays valid as
    // long as this object lives.
    char *name() { return &path_[0]; }

private:
    // Declared before path_ so it is constructed first: path_'s initializer calls dir_.file.
    scratch_dir_t dir_;
    std::string path_;
};

// The slice part of the report ("RAM needed ... I/O buffers set to ...").
std::string io_report_tail(config_t *cfg, int *rc)
{
    // Verbosity 5 makes the buffer planning print its report, which the caller then compares.
    cfg->verbosity = 5;
    testing::internal::CaptureStdout();
    *rc = autoconfig_io_buffers(cfg);
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t at = out.find("RAM needed");
    // Without "RAM needed" the whole output is returned, so a failed comparison shows what was
    // printed instead.
    return at == std::string::npos ? out : out.substr(at);
}

TEST(Autoconfig, IoBuffersFromFiles)
{
    // The tilt series' ny (4 rows) and nz (6 images) differ, and so do the
    // resumed volume's ny (6) and nz (2): a header word read from the wrong
    // axis changes the need. SIRT, no vector extension, 1 thread:
    // need(8) = 8 x (sino + slice) + slice, far below any RAM.
    TempMrc series(16, 4, 6), volume(10, 6, 2);
    // A 16 x 4 x 6 series and a 10 x 6 x 2 volume give different needs if any header axis is
    // swapped.
    config_t cfg = config_defaults;
    cfg.method = 0;
    cfg.vector_ext = VECTOR_EXT_NONE;
    cfg.threads = 1;
    cfg.dataset_name = series.name();
    // Starts at -1 so a call that returns without setting it cannot pass as 0.
    int rc = -1;
    // sino = 16 x 4 x 6 = 384, slice = 16 x 4 x 16 = 1024: 12288 bytes.
    EXPECT_EQ(io_report_tail(&cfg, &rc), "RAM needed =  12.00 KB (8 bonuses)\nI/O buffers set to 8,8.\n\n");
    EXPECT_EQ(rc, 0);
    // Resumed: slice = 10 x 4 x 6 = 240, whatever the tilt series' width: 5232 bytes.
    cfg.resume_name = volume.name();
    EXPECT_EQ(io_report_tail(&cfg, &rc), "RAM needed =   5.11 KB (8 bonuses)\nI/O buffers set to 8,8.\n\n");
    EXPECT_EQ(rc, 0);

    cfg = config_defaults;
    cfg.vector_ext = VECTOR_EXT_SSE;
    cfg.threads = 2;
    cfg.dataset_name = series.name();
    EXPECT_EQ(autoconfig_io_buffers(&cfg), 0);
    // With 2 threads and SSE, 2 x 4 x 16 means all 16 bonuses fit.
    EXPECT_EQ(cfg.read_block, 2 * 4 * 16);  // tiny sizes: every bonus fits

    // The same missing path is used as the series and then as the resumed volume, and each must
    // fail with -1 and the two-line message.
    char missing[] = "/tmp/kyvane_no_such_file.mrc";
    struct Case {
        char *dataset, *resume;
        const char *err;
    } cases[] = {
        {missing, nullptr, "/tmp/kyvane_no_such_file.mrc: Cannot find image.\n"
                           "/tmp/kyvane_no_such_file.mrc: No such file or directory.\n"},
        {series.name(), missing, "/tmp/kyvane_no_such_file.mrc: Cannot find image.\n"
                                 "/tmp/kyvane_no_such_file.mrc: No such file or directory.\n"},
    };
    for (const Case &c : cases) {
        cfg.dataset_name = c.dataset;
        cfg.resume_name = c.resume;
        testing::internal::CaptureStderr();
        // cfg keeps the earlier SSE settings; only the file names change per case.
        EXPECT_EQ(autoconfig_io_buffers(&cfg), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }

    // -b given: nothing is read, not even a missing file.
    cfg = config_defaults;
    cfg.buffers_set = 1;
    cfg.read_block = 5;
    cfg.dataset_name = missing;
    // With buffers_set the given read_block stays and the missing data set is never opened.
    EXPECT_EQ(autoconfig_io_buffers(&cfg), 0);
    EXPECT_EQ(cfg.read_block, 5);
}

TEST(Autoconfig, GivenSplitFactorMustDivideWidth)
{
    // A split factor must divide the width; a bad one is reported with the width's divisors and
    // returns -1, and a non-positive width cannot list them.
    const struct {
        int split, W, rc;
        const char *err;
    } cases[] = {
        {4, 1000, 0, ""},
        {1000, 1000, 0, ""},
        {3, 1000, -1,
         "Split factor must be a divisor of reconstruction width (1000). Legal values are:\n"
         "# 1 2 4 5 8 10 20 25 40 50 100 125 200 250 500 1000 #\n"},
        {3, 16, -1, "Split factor must be a divisor of reconstruction width (16). Legal values are:\n# 1 2 4 8 16 #\n"},
        {3, 1, -1, "Split factor must be a divisor of reconstruction width (1). Legal values are:\n# 1 #\n"},
        {5, 36, -1,
         "Split factor must be a divisor of reconstruction width (36). Legal values are:\n# 1 2 3 4 6 9 12 18 36 #\n"},
        {0, 16, -1, "Split factor must be a divisor of reconstruction width (16). Legal values are:\n# 1 2 4 8 16 #\n"},
        {3, -4, -1,
         "Split factor must be a divisor of reconstruction width (-4). Legal values are:\n"
         "An error occurred while printing divisors.\n"},
    };
    for (const auto &c : cases) {
        config_t cfg = config_defaults;
        cfg.split_factor = c.split;
        testing::internal::CaptureStderr();
        EXPECT_EQ(autoconfig_split_factor(&cfg, c.W), c.rc) << c.W;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.W;
        // A rejected factor is left as given, not replaced by a legal one.
        EXPECT_EQ(cfg.split_factor, c.split);
    }
}

TEST(Autoconfig, AutomaticSplitFactor)
{
    // AVX cases only: from 1024 to 4096 columns the split goes from 4 to 16, halving the L1 block
    // from 16 to 8 KB doubles it, 256 columns keep 1, and 1000 columns get 4, a divisor of 1000.
    // SSE and none always get 1.
    const struct {
        int vector_ext, l1_kb, W, want;
    } cases[] = {
        {0, 16, 1000, 4}, {0, 16, 1024, 4}, {0, 16, 4096, 16}, {0, 8, 1024, 8},
        {0, 16, 256, 1},  {1, 16, 4096, 1}, {2, 16, 4096, 1},
    };
    for (const auto &c : cases) {
        config_t cfg = config_defaults;
        cfg.vector_ext = c.vector_ext;
        cfg.l1_block_kb = c.l1_kb;
        EXPECT_EQ(autoconfig_split_factor(&cfg, c.W), 0);
        EXPECT_EQ(cfg.split_factor, c.want) << c.W;
    }

    config_t cfg = config_defaults;
    cfg.vector_ext = VECTOR_EXT_AVX;
    cfg.l1_block_kb = 16;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Width 0 still returns 0: the search failure goes to standard error, a warning to standard
    // output, and the split falls back to 1.
    EXPECT_EQ(autoconfig_split_factor(&cfg, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "An error occurred while searching for split factor.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: Split factor disabled (you can use -s to manually set it).\n");
    EXPECT_EQ(cfg.split_factor, 1);
}

}  // namespace

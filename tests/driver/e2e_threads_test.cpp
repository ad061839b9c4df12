// The thread protocol end to end: many workers on the smallest buffers
// (fewer slots than workers), resumed runs whose workers wait for reloaded
// slots, and the trace of the threads. These runs are also meant to be run
// from a ThreadSanitizer build (-DKYVANE_TSAN=ON), where any data race makes
// the program fail.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/driver/e2e_util.h"

namespace {

// The lines of text, without their line ends; a carriage return (the end of
// a progress line) ends a line too.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n' || c == '\r')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    return lines;
}

// The numbers of a comma-separated list such as "3, 4, 5".
std::vector<double> numbers_of(const std::string &list)
{
    std::vector<double> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        out.push_back(std::stod(item));
    return out;
}

class E2eThreads : public ::testing::Test {
protected:
    scratch_dir_t dir;
    e2e_series_t series = e2e_make_series(48, 21, 41, 24);
    std::string ts = dir.file("series.mrc"), tlt = dir.file("series.tlt");

    void SetUp() override { e2e_write_series(series, ts, tlt); }

    e2e_volume_t run(const std::string &name, std::vector<std::string> extra)
    {
        std::vector<std::string> a = {"-a", tlt, "-i", ts, "-o", dir.file(name), "-f", "-v", "0"};
        a.insert(a.end(), extra.begin(), extra.end());
        const run_result_t r = e2e_run(a);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        return e2e_read_volume(dir.file(name));
    }
};

// 21 rows do not fill the last slot of 4 or 8 lanes; -b 1,1 leaves one slot
// in each cache for up to 16 workers.
TEST_F(E2eThreads, ManyWorkersOnTinyBuffers)
{
    for (const char *ext : {"none", "sse", "avx"}) {
        for (bool sirt : {false, true}) {
            std::vector<std::string> method = {"-e", ext};
            if (sirt)
                method.insert(method.end(), {"-S", "-l", "3"});
            const e2e_volume_t ref = run("ref.mrc", method);
            for (const auto &extra : std::vector<std::vector<std::string>>{
                     {"-t", "16", "-b", "1,1"}, {"-t", "7", "-b", "1,9"}, {"-t", "3", "-b", "17,1"}}) {
                std::vector<std::string> o = method;
                o.insert(o.end(), extra.begin(), extra.end());
                const e2e_volume_t v = run("tiny.mrc", o);
                ASSERT_TRUE(v.ok);
                EXPECT_EQ(e2e_relative_difference(ref.data, v.data), 0.0)
                    << ext << sirt << extra[1] << extra[3];
            }
        }
    }
}

// Resumed runs take the write slot holding their own rows; with tiny buffers
// workers keep retrying until the writer has reloaded it.
TEST_F(E2eThreads, ResumeOnTinyBuffers)
{
    for (const char *ext : {"none", "avx"}) {
        run("first.mrc", {"-S", "-l", "2", "-e", ext});
        const e2e_volume_t resumed =
            run("resumed.mrc", {"-S", "-l", "2", "-e", ext, "-t", "9", "-b", "1,1", "-r",
                                dir.file("first.mrc")});
        const e2e_volume_t once = run("once.mrc", {"-S", "-l", "4", "-e", ext});
        EXPECT_LT(e2e_relative_difference(once.data, resumed.data), 1e-4) << ext;
    }
}

TEST_F(E2eThreads, TraceAndWorkerReports)
{
    const run_result_t r = e2e_run({"-a", tlt, "-i", ts, "-o", dir.file("trace.mrc"), "-f", "-v", "5",
                                    "-e", "sse", "-t", "3", "-b", "4,4"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {"I/O threads up and running.\n", "Worker 2 is born.\n",
                             "Reader: dataset read from disk.\n", "Writer: volume written to disk.\n",
                             "Worker 0 is running now.\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    long sec = -1, nsec = -1;
    const size_t wake = r.out.find("Reader: I wake up every ");
    ASSERT_NE(wake, std::string::npos);
    EXPECT_EQ(std::sscanf(r.out.c_str() + wake, "Reader: I wake up every %ld sec. %ld nsec.", &sec, &nsec), 2);
    EXPECT_GE(sec, 0);
    EXPECT_TRUE(nsec >= 0 && nsec < 1000000000L);
    EXPECT_EQ(r.out.find("% completed"), std::string::npos);  // no progress line at level 5

    // Every sinogram group is processed once: the hits add up to the rows,
    // rounded up to whole groups of 4.
    const run_result_t v3 = e2e_run({"-a", tlt, "-i", ts, "-o", dir.file("v3.mrc"), "-f", "-v", "3",
                                     "-e", "sse", "-t", "4"});
    ASSERT_EQ(v3.status, 0) << v3.err;
    int hits = 0, workers = 0;
    for (const std::string &line : lines_of(v3.out)) {
        int index = -1, n = 0;
        if (std::sscanf(line.c_str(), "Worker %d dying with %d hits.", &index, &n) == 2) {
            hits += n;
            workers++;
        }
    }
    EXPECT_EQ(workers, 4);
    EXPECT_EQ(hits, 24);
    EXPECT_NE(v3.out.find("Worker 3 times (in sec.):\n"), std::string::npos);
}

// At verbosity 2 every row of the window gets one coefficient; a group that
// runs past the last row prints only the rows inside the window.
TEST_F(E2eThreads, CorrelationLinesCoverEveryRowOnce)
{
    for (const char *ext : {"none", "sse", "avx"}) {
        const run_result_t r = e2e_run({"-a", tlt, "-i", ts, "-o", dir.file("corr.mrc"), "-f", "-S",
                                        "-l", "6", "-v", "2", "-e", ext, "-t", "3", "-y", "2,20"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("% completed"), std::string::npos);  // no progress line at level 2
        std::vector<int> seen(21, 0);
        for (const std::string &line : lines_of(r.out)) {
            std::vector<double> rows, values;
            int row = -1;
            double value = 0;
            const size_t open1 = line.find('{'), close1 = line.find('}');
            const size_t open2 = line.rfind('{'), close2 = line.rfind('}');
            if (std::sscanf(line.c_str(), "Sinogram %d: Correlation = %lf", &row, &value) == 2) {
                rows = {(double)row};
                values = {value};
            } else if (line.rfind("Sinograms{", 0) == 0 && close2 == line.size() - 1) {
                rows = numbers_of(line.substr(open1 + 1, close1 - open1 - 1));
                values = numbers_of(line.substr(open2 + 1, close2 - open2 - 1));
                ASSERT_NE(line.find("}: Correlation = {"), std::string::npos) << line;
            } else {
                continue;
            }
            ASSERT_EQ(rows.size(), values.size()) << line;
            for (size_t k = 0; k < rows.size(); k++) {
                const int y = (int)rows[k];
                ASSERT_GE(y, 2);
                ASSERT_LE(y, 20);
                seen[y]++;
                EXPECT_LE(std::fabs(values[k]), 1.0 + 1e-5);
                // Rows cut through the phantom are matched closely after 5 steps.
                if (y >= 5 && y <= 15) {
                    EXPECT_GT(values[k], 0.9) << line;
                }
            }
        }
        for (int y = 2; y <= 20; y++)
            EXPECT_EQ(seen[y], 1) << ext << " row " << y;
    }
    // The short group at the end of the window, as one line.
    const run_result_t r = e2e_run({"-a", tlt, "-i", ts, "-o", dir.file("corr.mrc"), "-f", "-S", "-l",
                                    "1", "-v", "2", "-e", "avx", "-y", "3,20"});
    ASSERT_EQ(r.status, 0) << r.err;
    bool found = false;
    for (const std::string &line : lines_of(r.out)) {
        double a = 0, b = 0;
        char end = 0;
        if (std::sscanf(line.c_str(), "Sinograms{19, 20}: Correlation = {%lf, %lf%c", &a, &b, &end) == 3 &&
            end == '}' && line.back() == '}')
            found = true;
    }
    EXPECT_TRUE(found) << r.out;
}

// The progress line counts slices written, whatever the lanes. With a write
// buffer of one slot every flush writes one group of L slices, the group cut
// at the volume's end among them (the workers take groups in any order), so
// each line shows a whole number of slices, L more than the line before or
// the cut group's 2 more, until all 42 are written.
TEST(E2eProgress, OneLinePerGroupOfSlicesWritten)
{
    scratch_dir_t dir;
    const int rows = 42;
    const e2e_series_t series = e2e_make_series(32, rows, 21, 16);
    const std::string ts = dir.file("series.mrc"), tlt = dir.file("series.tlt");
    e2e_write_series(series, ts, tlt);
    const struct {
        const char *ext;
        int lanes;
    } cases[] = {{"none", 1}, {"sse", 4}, {"avx", 8}};
    for (const auto &c : cases) {
        if (c.lanes == 8 && !__builtin_cpu_supports("avx"))
            continue;  // the run would fall back to SSE
        SCOPED_TRACE(c.ext);
        const std::string out = dir.file("vol.mrc");
        const run_result_t r = e2e_run(
            {"-a", tlt, "-i", ts, "-o", out, "-f", "-v", "1", "-e", c.ext, "-t", "3", "-b", "64,1"});
        ASSERT_FALSE(r.timed_out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(e2e_read_volume(out).ok);
        // The slices each line stands for (-1: no whole number of slices),
        // and the steps between them.
        std::vector<int> shown, steps;
        for (const std::string &value : e2e_progress_values(r.out)) {
            const int n = (int)std::lround(std::stod(value) * rows / 100.0);
            char text[16];
            std::snprintf(text, sizeof text, "%.1f", 100.0 * n / rows);
            shown.push_back(value == text ? n : -1);
            steps.push_back(shown.back() - (shown.size() > 1 ? shown[shown.size() - 2] : 0));
        }
        std::vector<int> want(rows / c.lanes, c.lanes);
        if (rows % c.lanes)
            want.push_back(rows % c.lanes);
        std::sort(steps.begin(), steps.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(steps, want) << testing::PrintToString(shown) << "\n" << r.out;
    }
}

// The reader's and the writer's sleep periods as the -v 5 report gives
// them, in nanoseconds; -1 where a report is missing.
std::pair<long long, long long> wake_periods(const std::string &out)
{
    long long got[2] = {-1, -1};
    const char *formats[2] = {"Reader: I wake up every %ld sec. %ld nsec.",
                              "Writer: I wake up every %ld sec. %ld nsec."};
    for (int k = 0; k < 2; k++) {
        const size_t at = out.find(std::string(formats[k]).substr(0, 24));
        long sec = 0, nsec = 0;
        if (at != std::string::npos && std::sscanf(out.c_str() + at, formats[k], &sec, &nsec) == 2 &&
            nsec >= 0 && nsec < 1000000000L)
            got[k] = sec * 1000000000LL + nsec;
    }
    return {got[0], got[1]};
}

// The periods follow the measured time of one work item. Under a clock that
// moves on 0.5 ms at every reading, every span the program times lasts
// 0.5 ms: a SIRT step is timed as its projection and its back-projection,
// 1 ms, and an item of I iterations is worth I ms; a WBP item whose slice
// rows are all timed, 0.5 ms. The reader sleeps read block / (threads x
// lanes) x 0.4 items, the writer write block / (threads x lanes) x 0.15.
TEST(E2eCalibration, PeriodsFollowTheItemTimeIterationsAndBuffers)
{
    scratch_dir_t dir;
    const e2e_series_t narrow = e2e_make_series(32, 16, 21, 16);
    const std::string ts = dir.file("series.mrc"), tlt = dir.file("series.tlt");
    e2e_write_series(narrow, ts, tlt);
    // 512 wide, 61 tilts: a kernel row is long, so only a few of a tall
    // slice's rows are timed and the time is scaled to all of them.
    const e2e_series_t wide = e2e_make_series(512, 4, 61, 16);
    const std::string wide_ts = dir.file("wide.mrc"), wide_tlt = dir.file("wide.tlt");
    e2e_write_series(wide, wide_ts, wide_tlt);
    run_options_t options;
    options.env = e2e_fail_env("clock=500");
    auto run = [&](std::vector<std::string> extra, bool is_wide) {
        std::vector<std::string> a = {"-a", is_wide ? wide_tlt : tlt, "-i", is_wide ? wide_ts : ts,
                                      "-o", dir.file("vol.mrc"), "-f", "-v", "5"};
        a.insert(a.end(), extra.begin(), extra.end());
        const run_result_t r = run_binary_with(KYVANE_BINARY, a, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    };

    const struct {
        const char *ext;
        int lanes, threads, iterations, read_block, write_block;
    } cases[] = {
        {"none", 1, 2, 4, 16, 8},
        {"none", 1, 2, 12, 16, 8},
        {"none", 1, 4, 4, 16, 8},
        {"sse", 4, 2, 4, 16, 8},
        {"avx", 8, 2, 4, 16, 8},
        // Beyond 13 iterations; a reader period of whole seconds.
        {"none", 1, 1, 160, 16, 2},
    };
    for (const auto &c : cases) {
        if (c.lanes == 8 && !__builtin_cpu_supports("avx"))
            continue;  // the run would fall back to SSE
        const std::string name = std::string(c.ext) + " -t " + std::to_string(c.threads) + " -l " +
                                 std::to_string(c.iterations);
        SCOPED_TRACE(name);
        const std::string blocks = std::to_string(c.read_block) + "," + std::to_string(c.write_block);
        const run_result_t r = run({"-S", "-e", c.ext, "-t", std::to_string(c.threads), "-l",
                                    std::to_string(c.iterations), "-b", blocks},
                                   false);
        ASSERT_NE(r.out.find("I/O buffers set to " + blocks + ".\n"), std::string::npos) << r.out;
        const double item_ns = 1e6 * c.iterations;
        const double in_flight = c.threads * c.lanes;
        const auto [reader, writer] = wake_periods(r.out);
        EXPECT_NEAR(reader, c.read_block / in_flight * 0.4 * item_ns, 2) << r.out;
        EXPECT_NEAR(writer, c.write_block / in_flight * 0.15 * item_ns, 2) << r.out;
    }

    // WBP: all 4 kernel rows of a slice 8 high are timed; a slice 256 or 512
    // high is worth its rows' share of the timed ones.
    const std::vector<std::string> wbp = {"-e", "none", "-t", "2", "-b", "4,4", "-s", "1"};
    auto wbp_run = [&](const char *height) {
        std::vector<std::string> a = wbp;
        a.insert(a.end(), {"-z", height});
        return wake_periods(run(a, true).out);
    };
    const auto [reader, writer] = wbp_run("8");
    EXPECT_NEAR(reader, 4 / 2.0 * 0.4 * 5e5, 2);
    EXPECT_NEAR(writer, 4 / 2.0 * 0.15 * 5e5, 2);
    const auto [reader256, writer256] = wbp_run("256");
    const auto [reader512, writer512] = wbp_run("512");
    EXPECT_GT(reader256, reader);
    EXPECT_NEAR(reader512, 2 * reader256, 4);
    EXPECT_NEAR(writer512, 2 * writer256, 4);
    EXPECT_NEAR((double)reader512 / writer512, 0.4 / 0.15, 1e-5);
}

}  // namespace

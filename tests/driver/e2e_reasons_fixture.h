// The fixture of the end-to-end tests of what a failed or refused run says:
// a small float series and its angle list in a scratch directory, an old
// output to keep, and the arguments of a run on them.
#ifndef KYVANE_TESTS_DRIVER_E2E_REASONS_FIXTURE_H
#define KYVANE_TESTS_DRIVER_E2E_REASONS_FIXTURE_H

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "tests/driver/e2e_util.h"

class E2eSeries : public ::testing::Test {
protected:
    // Another user than the caller: as root the only way a permission or a
    // listing is refused.
    static constexpr int other_uid = 65534, other_gid = 65534;

    scratch_dir_t dir;
    // 46 x 32 slices of 4 bytes: no write of whole sections ends on a block
    // boundary, so the last bytes of the volume wait in the stream's buffer.
    e2e_series_t series = e2e_make_series(46, 12, 31, 32);
    std::string ts = dir.file("series.mrc"), tlt = dir.file("series.tlt");
    std::string old_output = "the previous volume, which no failure or refusal may touch\n";

    void SetUp() override
    {
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        e2e_write_series(series, ts, tlt);
    }

    // A run on the series, or on input where one is given.
    std::vector<std::string> args(const std::string &output, std::vector<std::string> extra = {},
                                  const std::string &input = "")
    {
        std::vector<std::string> a = {"-a", tlt, "-i", input.empty() ? ts : input, "-o", output};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    static void set_header_min(const std::string &path, float amin)
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(76);
        f.write(reinterpret_cast<const char *>(&amin), 4);
    }
};

#endif

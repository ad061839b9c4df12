// End-to-end: inputs whose header cannot be taken as it stands. A tilt
// series or resumed volume cut inside its header, and a resumed volume in
// the other byte order, end the run before any output is touched, with the
// file's name, the failure and its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/driver/e2e_util.h"

namespace {

class E2eInputHeaders : public ::testing::Test {
protected:
    scratch_dir_t dir;
    e2e_series_t series = e2e_make_series(64, 16, 61, 32);
    std::string ts = dir.file("series.mrc"), tlt = dir.file("series.tlt");
    std::string out = dir.file("out.mrc");
    std::string old_output = "the previous volume, which a refused run leaves alone\n";

    void SetUp() override
    {
        e2e_write_series(series, ts, tlt);
    }

    // Writes the output as it stood before the run; the run must leave it so.
    void put_old_output()
    {
        write_text_file(out, old_output);
    }

    void expect_untouched(const std::set<std::string> &names, const std::string &what)
    {
        EXPECT_EQ(read_whole_file(out), old_output) << what;
        EXPECT_EQ(e2e_listing(dir.path), names) << what;
    }
};

// The first bytes of a file, as a cut copy or a download broken off leaves it.
void write_cut(const std::string &from, const std::string &to, size_t length)
{
    const std::string bytes = read_whole_file(from);
    ASSERT_GE(bytes.size(), length);
    ASSERT_TRUE(mrc_raw_write(to, bytes.substr(0, length)));
}

// The run tuning reads the dimensions of the tilt series and the resumed
// volume, the resumed set-up its origin row (-b leaves the tuning out):
// each says where the file ends, within its header.
TEST_F(E2eInputHeaders, FileCutInsideItsHeader)
{
    const std::string base = dir.file("base.mrc");
    const run_result_t made = e2e_run({"-a", tlt, "-i", ts, "-o", base, "-f", "-S", "-l", "1", "-v", "0"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string ts_words = dir.file("ts-100.mrc"), ts_labels = dir.file("ts-500.mrc");
    const std::string vol_words = dir.file("vol-100.mrc"), vol_empty = dir.file("vol-0.mrc");
    write_cut(ts, ts_words, 100);
    write_cut(ts, ts_labels, 500);
    write_cut(base, vol_words, 100);
    write_cut(base, vol_empty, 0);
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string cut;
        int length;
    } cases[] = {
        {"tilt series cut inside its words", {"-i", ts_words}, ts_words, 100},
        {"tilt series cut inside its labels", {"-i", ts_labels}, ts_labels, 500},
        {"resumed volume cut, for the tuning", {"-i", ts, "-S", "-r", vol_words}, vol_words, 100},
        {"resumed volume cut, for its origin row", {"-i", ts, "-S", "-b", "4,4", "-r", vol_words}, vol_words, 100},
        {"resumed volume empty, for its origin row", {"-i", ts, "-S", "-b", "4,4", "-r", vol_empty}, vol_empty, 0},
    };
    put_old_output();
    const std::set<std::string> names = e2e_listing(dir.path);
    for (const auto &c : cases) {
        std::vector<std::string> a = {"-a", tlt, "-o", out, "-f", "-v", "0"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        const run_result_t r = e2e_run(a);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.cut + ": Cannot read image.\n" + c.cut + ": the file ends after " +
                             std::to_string(c.length) + " bytes, within the 1024 bytes of an MRC header.\n")
            << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        expect_untouched(names, c.what);
    }
}

// The file at path with every header word and every float voxel in the
// reverse byte order, its origin row first set to origin: the same volume
// as a machine of the other byte order writes it.
void write_reversed(const std::string &from, const std::string &to, int32_t origin)
{
    std::string bytes = read_whole_file(from);
    ASSERT_GE(bytes.size(), 1024u);
    std::memcpy(&bytes[100], &origin, 4);
    for (size_t at = 0; at < bytes.size(); at += 4) {
        if (at == 224)
            at = 1024;  // the labels are text
        std::reverse(bytes.begin() + (long)at, bytes.begin() + (long)at + 4);
    }
    ASSERT_TRUE(mrc_raw_write(to, bytes));
}

// A resumed volume's sections go as stored into the float slots, so only a
// volume in this machine's byte order can be resumed: one in the other is
// refused for that, with or without a slice range, and whatever its origin
// row reads as before its bytes are turned (128 reads negative). The same
// volume in this machine's order resumes.
TEST_F(E2eInputHeaders, ResumedVolumeInTheOtherByteOrder)
{
    const std::string base = dir.file("base.mrc");
    const run_result_t made = e2e_run({"-a", tlt, "-i", ts, "-o", base, "-f", "-S", "-l", "1", "-y", "4,8",
                                       "-v", "0"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string reversed = dir.file("reversed.mrc"), reversed_far = dir.file("reversed-128.mrc");
    write_reversed(base, reversed, 4);
    write_reversed(base, reversed_far, 128);
    const std::string refusal = ": A resumed reconstruction must hold 32-bit floats in this machine's byte order.\n";
    const struct {
        const char *what;
        std::string resumed;
        std::vector<std::string> extra;
    } cases[] = {
        {"the whole volume", reversed, {}},
        {"a slice range inside it", reversed, {"-y", "5,7"}},
        {"an origin row that reads negative", reversed_far, {}},
        {"an origin row that reads negative, with a slice range", reversed_far, {"-y", "5,7"}},
    };
    put_old_output();
    const std::set<std::string> names = e2e_listing(dir.path);
    for (const auto &c : cases) {
        std::vector<std::string> a = {"-a", tlt, "-i", ts, "-o", out, "-f", "-S", "-l", "1", "-v", "0",
                                      "-r", c.resumed};
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        const run_result_t r = e2e_run(a);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.resumed + refusal) << c.what;
        expect_untouched(names, c.what);
    }

    for (const std::vector<std::string> &range : {std::vector<std::string>{}, {"-y", "5,7"}}) {
        std::vector<std::string> a = {"-a", tlt, "-i", ts, "-o", out, "-f", "-S", "-l", "1", "-v", "0",
                                      "-r", base};
        a.insert(a.end(), range.begin(), range.end());
        const run_result_t r = e2e_run(a);
        EXPECT_EQ(r.status, 0) << r.err;
        const e2e_volume_t v = e2e_read_volume(out);
        EXPECT_TRUE(v.ok && v.nx == 64 && v.ny == 64 && v.nz == (range.empty() ? 5 : 3))
            << v.nx << " x " << v.ny << " x " << v.nz;
        EXPECT_EQ(v.origin_row, range.empty() ? 4 : 5);
    }
}

}  // namespace

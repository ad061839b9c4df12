// The header peeks of a file that ends inside its header: refused with the
// read code and a reason that says so, never words taken from a part read.
#include <gtest/gtest.h>

#include "tests/mrc/mrc_test_util.h"

using namespace mrc_test;

namespace {

TEST(MrcPeek, FileCutInsideItsHeader)
{
    scratch_dir_t dir;
    mrc_raw_header_t h = mrc_raw_header(9, 8, 7, 2);
    h.w[25] = 5;  // origin row
    mrc_raw_set_label(h, 0, "a label the cut may fall into");
    const std::string whole = mrc_raw_file(h, "", "");
    ASSERT_EQ(whole.size(), 1024u);
    // Empty, inside the words, just before and after the last word, inside
    // the labels, one byte short.
    for (const size_t length : {0, 100, 223, 224, 500, 1023}) {
        const std::string what = std::to_string(length) + " bytes";
        const std::string path = dir.file("cut-" + std::to_string(length) + ".mrc");
        ASSERT_TRUE(mrc_raw_write(path, whole.substr(0, length)));
        const std::string reason =
            path + ": the file ends after " + what + ", within the 1024 bytes of an MRC header";
        int nx = -7, n = -7;
        EXPECT_EQ(mrc_read_dims(path.c_str(), 1, &nx, &n), -1) << what;
        EXPECT_EQ(mrc_errno(), 4) << what;
        EXPECT_EQ(std::string(mrc_errdetail()), reason) << what;
        EXPECT_TRUE(nx == -7 && n == -7) << what << ": " << nx << ", " << n;
        EXPECT_EQ(mrc_read_origin_row(path.c_str()), -1) << what;
        EXPECT_EQ(mrc_errno(), 4) << what;
        EXPECT_EQ(std::string(mrc_errdetail()), reason) << what;
    }
    // The whole header, with no voxels: the peeks need nothing more.
    const std::string path = dir.file("whole.mrc");
    ASSERT_TRUE(mrc_raw_write(path, whole));
    int nx = -7, n = -7;
    EXPECT_EQ(mrc_read_dims(path.c_str(), 1, &nx, &n), 0);
    EXPECT_EQ(mrc_errno(), 0);
    EXPECT_STREQ(mrc_errdetail(), "");
    EXPECT_TRUE(nx == 9 && n == 8) << nx << ", " << n;
    EXPECT_EQ(mrc_read_origin_row(path.c_str()), 5);
    EXPECT_EQ(mrc_errno(), 0);
}

}  // namespace

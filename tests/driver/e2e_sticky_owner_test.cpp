// End-to-end: who may have an output in a sticky directory renamed over.
// The kernel lets the file's owner and the directory's owner remove it, so
// their volume takes the old file's place whole; anyone else's is copied
// into the old file, which keeps its inode. Either way the output keeps its
// owner and mode, and nothing stays beside it.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/driver/e2e_replace_util.h"

namespace {

class E2eStickyOwner : public E2eReplace {};

TEST_F(E2eStickyOwner, RenamedOverOnlyByThoseWhoMayRemoveIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run the program as other users";
    // A service account that may give files away and change their mode
    // (CAP_CHOWN, CAP_FOWNER) but is not root: the only user who can keep
    // another's ownership on a new file, so the only one for whom the
    // directory owner's right to remove decides the road.
    const std::vector<int> gives_away = {CAP_CHOWN, CAP_FOWNER};
    const struct {
        const char *what;
        mode_t dir_mode;
        int dir_owner;
        int file_owner;
        mode_t file_mode;
        std::vector<int> caps;  // of the runner, who is kNobody
        bool renamed;
    } cases[] = {
        {"the file's owner, in root's sticky directory", 01777, 0, kNobody, 0640, {}, true},
        {"the directory's owner, over another's file", 01755, kNobody, kOther, 0666, gives_away, true},
        {"a third user, over the directory owner's file", 01777, kOther, kOther, 0666, {}, false},
        // The new file could not be given the old one's owner.
        {"the directory's owner, unable to give files away", 01755, kNobody, kOther, 0666, {}, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string where = subdir("sticky-" + std::to_string(n++), c.dir_mode, c.dir_owner, c.dir_owner);
        const std::string out = where + "/out.mrc";
        make_output(out, c.file_mode, c.file_owner, c.file_owner);
        const identity_t before = identity(out);
        const std::set<std::string> names = e2e_listing(where);
        run_options_t options;
        options.uid = options.gid = kNobody;
        options.caps = c.caps;
        const run_result_t r = run_binary_with(KYVANE_BINARY, args(out), options);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        // Neither road writes the old file as the run goes.
        EXPECT_EQ(r.out.find(kInPlaceWarning), std::string::npos) << c.what << "\n" << r.out;
        const identity_t after = identity(out);
        EXPECT_EQ(after.ino != before.ino, c.renamed)
            << c.what << (c.renamed ? ": copied into, not renamed over" : ": renamed over, not copied into");
        EXPECT_TRUE(after.dev == before.dev && after.uid == before.uid && after.gid == before.gid &&
                    after.mode == before.mode)
            << c.what << "\nbefore: " << describe(before) << "\nafter:  " << describe(after);
        expect_volume(out, c.what);
        EXPECT_EQ(e2e_listing(where), names) << c.what;
    }
}

}  // namespace

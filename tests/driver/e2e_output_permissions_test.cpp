// End-to-end tests of an output among users and permissions: an ordinary
// user's run succeeds or is refused as a plain write of the output would be,
// and what the kernel refuses to a plain write is refused before the run;
// another user's links and planted files never lead the volume elsewhere,
// with the kernel's protections on and off and at their edges; who may have
// an output in a sticky directory renamed over; and the hidden file the
// volume goes into is never open to others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>

#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/driver/e2e_output_fixture.h"

namespace {

class E2eOutputPermissions : public E2eOutput {};

// An ordinary user's run succeeds or is refused as a plain write of the
// output would be; what succeeds stays the same file, owner and mode.
TEST_F(E2eOutputPermissions, OrdinaryUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run a child as another user";
    struct case_t {
        const char *what;
        mode_t dir_mode;   // of the root-owned directory holding the output
        int out_owner, out_group;
        mode_t out_mode;
        bool succeeds;
        bool in_place;     // written in place, which the run warns of
    } cases[] = {
        // Nothing can be made beside the output: it is written in place.
        {"directory not writable, own writable output", 0755, kNobody, kNobody, 0644, true, true},
        // Another user's file cannot be renamed over: copied at the close.
        {"sticky directory, root's output writable by all", 01777, 0, 0, 0666, true, false},
        // The user cannot give a new file that group: copied at the close.
        {"own output of a group the user is not in", 0777, kNobody, 0, 0664, true, false},
        // A rename would replace these; the user may not write them.
        {"own write-protected output", 0777, kNobody, kNobody, 0444, false, false},
        {"root's output readable by all", 0777, 0, 0, 0644, false, false},
    };
    int n = 0;
    for (const case_t &c : cases) {
        const std::string where = subdir("user-" + std::to_string(n++), c.dir_mode);
        const std::string out = where + "/out.mrc";
        make_output(out, c.out_mode, c.out_owner, c.out_group);
        const identity_t before = identity(out);
        const std::set<std::string> names = e2e_listing(where);
        run_options_t as_user;
        as_user.uid = as_user.gid = kNobody;
        const run_result_t r = run_binary_with(KYVANE_BINARY, args(out), as_user);
        const identity_t after = identity(out);
        EXPECT_EQ(r.term_signal, 0) << c.what;
        if (c.succeeds) {
            EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
            EXPECT_EQ(r.err, "") << c.what;
            EXPECT_EQ(lines_with(r.out, kInPlaceWarning, "Warning: "), c.in_place ? 1 : 0)
                << c.what << "\n" << r.out;
            EXPECT_EQ(lines_with(r.out, kInPlaceWarning, ""), c.in_place ? 1 : 0) << c.what;
            EXPECT_TRUE(after.dev == before.dev && after.ino == before.ino) << c.what;
            EXPECT_TRUE(after.uid == before.uid && after.gid == before.gid) << c.what;
            EXPECT_EQ(after.mode, before.mode) << c.what;
            expect_volume(out, c.what);
        } else {
            EXPECT_EQ(r.status, 1) << c.what;
            // The error's line, then the system's reason.
            EXPECT_EQ(r.err, out + ": Cannot create image.\n" + out + ": Permission denied.\n") << c.what;
            EXPECT_EQ(read_whole_file(out), old_bytes) << c.what;
            EXPECT_TRUE(after.ino == before.ino && after.mode == before.mode) << c.what;
        }
        EXPECT_EQ(e2e_listing(where), names) << c.what;
    }
}

// A link another user plants at a new output's name during the run, in a
// sticky directory, points at the user's own file: the volume must not go
// there, and since that entry is not the user's to replace the run fails
// and says why. Where the entry may be replaced (the user's own link, a
// directory that is not sticky) the volume takes the name.
TEST_F(E2eOutputPermissions, LinkPlantedAtANewOutput)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run the program and the planter as other users";
    const std::string home = subdir("home", 0755, kNobody, kNobody);
    const std::string notes = home + "/notes.txt";
    const struct {
        const char *what;
        mode_t dir_mode;
        int planter;
        bool succeeds;
    } cases[] = {
        {"another user's link in a sticky directory", 01777, kOther, false},
        {"the user's own link in a sticky directory", 01777, kNobody, true},
        {"another user's link in a directory that is not sticky", 0777, kOther, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string where = subdir("planted-" + std::to_string(n++), c.dir_mode);
        const std::string vol = where + "/vol.mrc";
        write_text_file(notes, "the user's notes\n");
        own(notes, kNobody, kNobody);
        ASSERT_EQ(chmod(notes.c_str(), 0640), 0);
        const file_state_t notes_before = file_state(notes);
        run_options_t options;
        options.uid = options.gid = kNobody;
        // The first sync is the volume's own, at the close.
        options.env = e2e_fail_env("stop=fsync");
        int planted = -1;
        options.on_stop = [&](int) {
            planted = run_as(c.planter, c.planter,
                             [&] { return symlink(notes.c_str(), vol.c_str()) == 0 ? 0 : errno; });
        };
        const run_result_t r = run_binary_with(KYVANE_BINARY, args(vol), options);
        ASSERT_EQ(r.stops, 1) << c.what << ": the run never synced its volume\n" << r.err;
        ASSERT_EQ(planted, 0) << c.what << ": the link could not be planted";
        EXPECT_TRUE(file_state(notes) == notes_before) << c.what << ": the link's target changed";
        EXPECT_EQ(e2e_listing(where), std::set<std::string>{"vol.mrc"}) << c.what;
        EXPECT_EQ(r.term_signal, 0) << c.what;
        if (c.succeeds) {
            EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
            struct stat st;
            EXPECT_TRUE(lstat(vol.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << c.what;
            expect_volume(vol, c.what);
        } else {
            EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
            EXPECT_EQ(lines_with(r.err, kNotPlaced, ""), 1) << c.what << "\n" << r.err;
            EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << c.what;
            std::error_code ec;
            EXPECT_EQ(std::filesystem::read_symlink(vol, ec).string(), notes) << c.what;
        }
    }
}

// With the kernel's symlink protection on, a link in a sticky
// world-writable directory is followed only when the running user or the
// directory's owner made it: another user's link to the user's file is
// refused before the run, the file untouched.
TEST_F(E2eOutputPermissions, ProtectedSymlinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can set the symlink protection and run as other users";
    const sysctl_t protect("protected_symlinks", "1");
    if (protect.error)
        GTEST_SKIP() << "fs.protected_symlinks cannot be set: " << std::strerror(protect.error);
    const struct {
        const char *what;
        int link_owner;
        bool followed;
    } cases[] = {
        {"another user's link", kOther, false},
        {"the user's own link", kNobody, true},
        {"the directory owner's link", 0, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string shared = subdir("shared-" + std::to_string(n++), 01777);
        const std::string precious = shared + "/precious.mrc", vol = shared + "/vol.mrc";
        make_output(precious, 0600, kNobody, kNobody);
        ASSERT_EQ(run_as(c.link_owner, c.link_owner,
                         [&] { return symlink(precious.c_str(), vol.c_str()) == 0 ? 0 : errno; }),
                  0)
            << c.what;
        const file_state_t before = file_state(precious);
        const identity_t id_before = identity(precious);
        run_options_t as_user;
        as_user.uid = as_user.gid = kNobody;
        const run_result_t r = run_binary_with(KYVANE_BINARY, args(vol), as_user);
        EXPECT_EQ(r.term_signal, 0) << c.what;
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(vol, ec).string(), precious) << c.what;
        EXPECT_EQ(e2e_listing(shared), (std::set<std::string>{"precious.mrc", "vol.mrc"})) << c.what;
        if (c.followed) {
            EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
            expect_volume(precious, c.what);
            const identity_t after = identity(precious);
            EXPECT_TRUE(after.mode == id_before.mode && after.uid == id_before.uid) << c.what;
        } else {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.err, vol + ": Cannot create image.\n" + vol + ": Permission denied.\n") << c.what;
            EXPECT_EQ(r.out.find(kInfoBlock), std::string::npos) << c.what << "\n" << r.out;
            EXPECT_TRUE(file_state(precious) == before) << c.what << ": the link's target changed";
        }
    }
}

// A file another user planted in a sticky directory at the output's name,
// writable by all to catch the volume: where the kernel's protection of
// such files is on, a plain write is refused, and so is the run; where it
// is off, the volume goes into that file as a plain write would put it.
TEST_F(E2eOutputPermissions, ProtectedRegular)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can set the protection and run as other users";
    for (const char *level : {"1", "0"}) {
        const sysctl_t protect("protected_regular", level);
        if (protect.error)
            GTEST_SKIP() << "fs.protected_regular cannot be set: " << std::strerror(protect.error);
        const std::string what = std::string("protected_regular ") + level;
        const std::string shared = subdir(std::string("planted-") + level, 01777);
        const std::string vol = shared + "/vol.mrc";
        make_output(vol, 0666, kOther, kOther);
        const file_state_t before = file_state(vol);
        run_options_t as_user;
        as_user.uid = as_user.gid = kNobody;
        const run_result_t r = run_binary_with(KYVANE_BINARY, args(vol), as_user);
        EXPECT_EQ(r.term_signal, 0) << what;
        EXPECT_EQ(e2e_listing(shared), (std::set<std::string>{"vol.mrc"})) << what;
        if (level[0] == '1') {
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.err, vol + ": Cannot create image.\n" + vol + ": Permission denied.\n") << what;
            EXPECT_TRUE(file_state(vol) == before) << what << ": the planted file changed";
        } else {
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            expect_volume(vol, what);
        }
    }
}

// Where the file system makes no unnamed files (FUSE, some network file
// systems), the hidden file the volume goes into is never open to others:
// not even before it gets the old file's identity.
TEST_F(E2eOutputPermissions, HiddenFileNeverOpenToOthers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run the program and the watcher as other users";
    const std::string where = subdir("private", 0755, kNobody, kNobody);
    const std::string out = where + "/out.mrc";
    make_output(out, 0600, kNobody, kNobody);
    // Many attributes: a long way from the creation to the final mode.
    for (int i = 0; i < 30; i++) {
        const std::string name = "user.kyvane.note" + std::to_string(i), value(64, 'a' + i % 26);
        if (setxattr(out.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
            GTEST_SKIP() << "user attributes refused: " << std::strerror(errno);
    }
    const identity_t before = identity(out);
    run_options_t options;
    options.uid = options.gid = kNobody;
    options.env = e2e_fail_env("tmpfile,stop=fchmod");
    std::vector<std::string> hidden;
    mode_t hidden_mode = 0;
    int opened = -1;  // errno of the other user's open, 0 when it succeeded
    options.on_stop = [&](int) {
        for (const std::string &name : e2e_listing(where)) {
            if (name.rfind(".out.mrc.part-", 0) != 0)
                continue;
            hidden.push_back(name);
            struct stat st;
            if (stat((where + "/" + name).c_str(), &st) == 0)
                hidden_mode = st.st_mode & 07777;
            opened = run_as(kOther, kOther, [&] {
                const int fd = open((where + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
                return fd >= 0 ? 0 : errno;
            });
        }
    };
    const run_result_t r = run_binary_with(KYVANE_BINARY, args(out), options);
    ASSERT_EQ(r.stops, 1) << "the run never set a mode\n" << r.err;
    ASSERT_EQ(hidden.size(), 1u) << "no hidden file at the first change of mode";
    EXPECT_EQ(hidden_mode & 077, 0u) << "mode " << std::oct << hidden_mode;
    EXPECT_EQ(opened, EACCES) << "another user opened " << hidden[0];
    EXPECT_EQ(r.status, 0) << r.err;
    const identity_t after = identity(out);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_TRUE(after.uid == before.uid && after.gid == before.gid);
    EXPECT_EQ(after.xattrs, before.xattrs) << "before: " << describe(before) << "\nafter:  " << describe(after);
    expect_volume(out, "private output");
    EXPECT_EQ(e2e_listing(where), std::set<std::string>{"out.mrc"});
}

// Each setup returns why its row cannot run here, or nothing; undo is
// called afterwards in any case.
struct refused_case_t {
    const char *name;
    std::function<std::string(const std::string &where, const std::string &out, std::function<void()> *undo)> setup;
    friend void PrintTo(const refused_case_t &row, std::ostream *os) { *os << row.name; }
};

const refused_case_t kRefusedCases[] = {
    {"AppendOnly",
     [](const std::string &, const std::string &out, std::function<void()> *undo) {
         const int error = set_inode_flag(out, FS_APPEND_FL, true);
         *undo = [out] { set_inode_flag(out, FS_APPEND_FL, false); };
         return error ? std::string("chattr +a refused: ") + std::strerror(error) : std::string();
     }},
    {"Immutable",
     [](const std::string &, const std::string &out, std::function<void()> *undo) {
         const int error = set_inode_flag(out, FS_IMMUTABLE_FL, true);
         *undo = [out] { set_inode_flag(out, FS_IMMUTABLE_FL, false); };
         return error ? std::string("chattr +i refused: ") + std::strerror(error) : std::string();
     }},
    {"ARunningProgramsFile",
     [](const std::string &, const std::string &out, std::function<void()> *undo) {
         write_text_file(out, read_whole_file("/bin/sleep"));
         if (chmod(out.c_str(), 0755) != 0)
             return refused("chmod", 1);
         const pid_t pid = fork();
         if (pid == 0) {
             execl(out.c_str(), out.c_str(), "600", (char *)nullptr);
             _exit(127);
         }
         *undo = [pid] {
             kill(pid, SIGKILL);
             waitpid(pid, nullptr, 0);
         };
         std::error_code ec;
         for (int i = 0; i < 5000; i++) {
             if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == out)
                 return std::string();
             usleep(1000);
         }
         return std::string("the program did not start");
     }},
    {"ReadOnlyMount",
     [](const std::string &where, const std::string &, std::function<void()> *undo) {
         if (mount(where.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0)
             return refused("bind mount", 1);
         *undo = [where] { umount2(where.c_str(), MNT_DETACH); };
         return refused("read-only remount",
                        mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
     }},
};

using E2eOutputRefused = E2eOutputTable<refused_case_t>;

// Whatever the kernel refuses to a plain open of the old output for
// writing is refused at set-up, before any reconstruction, the file as it
// was: the flags of chattr, a running program's file, a read-only mount.
TEST_P(E2eOutputRefused, RefusedBeforeTheRun)
{
    const refused_case_t &c = GetParam();
    own_mount_namespace();
    const std::string where = subdir("refused");
    const std::string out = where + "/out.mrc";
    make_output(out);
    std::function<void()> undo = [] {};
    const std::string why = c.setup(where, out, &undo);
    if (!why.empty()) {
        undo();
        GTEST_SKIP() << why;
    }
    const file_state_t before = file_state(out);
    const std::set<std::string> names = e2e_listing(where);
    const run_result_t r = e2e_run(args(out));
    const file_state_t after = file_state(out);
    const std::set<std::string> names_after = e2e_listing(where);
    undo();
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.term_signal, 0) << c.name;
    // The error's line, then the reason the kernel gave.
    EXPECT_EQ(r.err.rfind(out + ": Cannot create image.\n" + out + ": ", 0), 0u) << c.name << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out.find(kInfoBlock), std::string::npos) << c.name << ": refused after set-up\n" << r.out;
    EXPECT_TRUE(after == before) << c.name << ": the output changed";
    EXPECT_EQ(names_after, names) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eOutputRefused, ::testing::ValuesIn(kRefusedCases), row_name<refused_case_t>);

enum planted_kind_t { kLink, kPlanted, kChain };

struct kernel_rule_case_t {
    const char *name;
    const char *symlinks, *regular;  // the settings
    planted_kind_t kind;
    mode_t dir_mode;
    int dir_owner;
    int owner;  // of the link, or of the planted file
    int runner;
    int chain;  // links in a chain
    bool succeeds;
    friend void PrintTo(const kernel_rule_case_t &row, std::ostream *os) { *os << row.name; }
};

const kernel_rule_case_t kKernelRuleCases[] = {
    {"AnothersLinkStickyWorldWritableDirectory", "1", "0", kLink, 01777, 0, kOther, kNobody, 0, false},
    {"AnothersLinkStickyDirectoryOthersMayNotWrite", "1", "0", kLink, 01775, 0, kOther, kNobody, 0, true},
    {"AnothersLinkWorldWritableDirectoryNotSticky", "1", "0", kLink, 0777, 0, kOther, kNobody, 0, true},
    {"AnothersLinkProtectionOff", "0", "0", kLink, 01777, 0, kOther, kNobody, 0, true},
    {"TheDirectoryOwnersLink", "1", "0", kLink, 01777, kOther, kOther, kNobody, 0, true},
    {"PlantedFileLevel1StickyGroupWritableDirectory", "0", "1", kPlanted, 01775, 0, kOther, kNobody, 0, true},
    {"PlantedFileLevel2StickyGroupWritableDirectory", "0", "2", kPlanted, 01775, 0, kOther, kNobody, 0, false},
    {"PlantedFileLevel1StickyWorldWritableDirectory", "0", "1", kPlanted, 01777, 0, kOther, kNobody, 0, false},
    {"TheDirectoryOwnersFileLevel2", "0", "2", kPlanted, 01777, kOther, kOther, kNobody, 0, true},
    {"RootOverAnothersFileProtectionOff", "0", "0", kPlanted, 01777, kNobody, kOther, 0, 0, true},
    {"RootOverAnothersFileLevel1", "0", "1", kPlanted, 01777, kNobody, kOther, 0, 0, false},
    {"AChainOf40Links", "0", "0", kChain, 0755, 0, 0, 0, 40, true},
    {"AChainOf41Links", "0", "0", kChain, 0755, 0, 0, 0, 41, false},
};

using E2eOutputKernelRules = E2eOutputTable<kernel_rule_case_t>;

// Links and planted files where the kernel's rules change their answer: a
// run succeeds exactly where a plain write of the output by the same user
// would, with the volume in the file the path leads to, and is refused
// before the run with that file untouched where the plain write is. Each
// row sets the settings it needs, so the host's own decide nothing.
TEST_P(E2eOutputKernelRules, KernelRulesAtTheirEdges)
{
    const kernel_rule_case_t &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can set the protections and run as other users";
    const sysctl_t symlinks("protected_symlinks", c.symlinks), regular("protected_regular", c.regular);
    ASSERT_EQ(symlinks.error, 0) << "fs.protected_symlinks: " << std::strerror(symlinks.error);
    ASSERT_EQ(regular.error, 0) << "fs.protected_regular: " << std::strerror(regular.error);
    const std::string where = subdir("rules", c.dir_mode, c.dir_owner, 0);
    const std::string out = where + "/vol.mrc";
    std::string target = out;
    if (c.kind == kLink) {
        target = where + "/precious.mrc";
        make_output(target, 0600, c.runner, c.runner);
        ASSERT_EQ(symlink(target.c_str(), out.c_str()), 0);
        ASSERT_EQ(lchown(out.c_str(), c.owner, c.owner), 0);
    } else if (c.kind == kPlanted) {
        make_output(out, 0666, c.owner, c.owner);
    } else {
        target = where + "/target.mrc";
        make_output(target);
        for (int i = 1; i <= c.chain; i++) {
            const std::string to = i == c.chain ? "target.mrc" : "l" + std::to_string(i + 1);
            ASSERT_EQ(symlink(to.c_str(), (where + "/l" + std::to_string(i)).c_str()), 0);
        }
        ASSERT_EQ(rename((where + "/l1").c_str(), out.c_str()), 0);
    }
    const std::string before = bytes_of(target);
    const ino_t old_inode = inode_of(target);
    const std::set<std::string> names = e2e_listing(where);
    const int plain = plain_write(out, c.runner);
    ASSERT_EQ(plain == 0, c.succeeds) << c.name << ": the kernel says " << std::strerror(plain);
    const run_result_t r = run(out, "", as_user(c.runner));
    // The settings are the whole machine's: a program that does not take
    // the settings lock may have changed them meanwhile, and the row then
    // proves nothing.
    if (read_whole_file(symlinks.path).substr(0, 1) != c.symlinks ||
        read_whole_file(regular.path).substr(0, 1) != c.regular)
        GTEST_SKIP() << "the settings were changed during the row";
    EXPECT_EQ(r.term_signal, 0) << c.name;
    EXPECT_EQ(e2e_listing(where), names) << c.name;
    if (c.succeeds) {
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        expect_volume(target, c.name);
        // Root may remove another's file from a sticky directory.
        if (c.runner == 0 && c.kind == kPlanted) {
            EXPECT_NE(inode_of(target), old_inode) << c.name << ": not renamed over";
        }
    } else {
        EXPECT_EQ(r.status, 1) << c.name;
        // Refused with the reason the kernel gives a plain write.
        EXPECT_EQ(r.err, out + ": Cannot create image.\n" + out + ": " + std::strerror(plain) + ".\n") << c.name;
        EXPECT_EQ(r.out.find(kInfoBlock), std::string::npos) << c.name << ": refused late";
        EXPECT_TRUE(bytes_of(target) == before) << c.name << ": the file the path leads to changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eOutputKernelRules, ::testing::ValuesIn(kKernelRuleCases),
                         row_name<kernel_rule_case_t>);

// A directory the user may write but not read (0733) has no descriptor to
// sync: its whole file system is synced instead, and the run succeeds. An
// output written in place (no right to create beside it) whose sync fails
// is reported as the failure it is.
TEST_F(E2eOutputPermissions, DirectoriesAndSyncs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run as another user";
    const std::string where = subdir("drop-box", 0733);
    for (const bool exists : {false, true}) {
        const std::string what = exists ? "replacing in a 0733 directory" : "new output in a 0733 directory";
        const std::string out = where + "/out.mrc";
        if (exists)
            make_output(out, 0640, kNobody, kNobody);
        const ino_t before = inode_of(out);
        const run_result_t r = run(out, "", as_user(kNobody));
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        EXPECT_NE(r.out.find(kSuccess), std::string::npos) << what;
        expect_volume(out, what);
        if (exists) {
            EXPECT_NE(inode_of(out), before) << what << ": not renamed over";
            EXPECT_EQ(mode_of(out), 0640u) << what;
        }
        EXPECT_EQ(e2e_listing(where), std::set<std::string>{"out.mrc"}) << what;
    }

    const std::string fixed = subdir("fixed", 0755);
    const std::string out = fixed + "/out.mrc";
    make_output(out, 0644, kNobody, kNobody);
    const run_result_t r = run(out, "fsync", as_user(kNobody));
    EXPECT_EQ(lines_with(r.out, kInPlaceWarning, "Warning: "), 1) << r.out;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(out + ": Cannot write image.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(kSuccess), std::string::npos);
    EXPECT_EQ(e2e_listing(fixed), std::set<std::string>{"out.mrc"});
}

// Who may have an output in a sticky directory renamed over. The kernel
// lets the file's owner and the directory's owner remove it, so their volume
// takes the old file's place whole; anyone else's is copied into the old
// file, which keeps its inode. Either way the output keeps its owner and
// mode, and nothing stays beside it.
TEST_F(E2eOutputPermissions, RenamedOverOnlyByThoseWhoMayRemoveIt)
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

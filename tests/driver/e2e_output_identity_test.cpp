// End-to-end tests of the identity an output keeps: whatever stands at the
// output's name afterwards keeps the old file's mode, owner, ACLs,
// attributes, inode flags and links; a new output gets the mode and ACL a
// plain create would give it; a file system that stores no mode or removes
// an inherited ACL its own way changes none of that.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include <grp.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/driver/e2e_output_fixture.h"

namespace {

class E2eOutputIdentity : public E2eOutput {};

// Each setup returns why its row cannot run here, or nothing.
struct identity_case_t {
    const char *name;
    std::function<std::string(const std::string &out)> setup;
    std::vector<std::string> other_names = {};  // further links made to the output
    friend void PrintTo(const identity_case_t &row, std::ostream *os) { *os << row.name; }
};

const identity_case_t kIdentityCases[] = {
    {"Mode0600", [](const std::string &out) { return refused("chmod", chmod(out.c_str(), 0600)); }},
    {"Mode0640GroupAdm",
     [](const std::string &out) {
         const group *adm = getgrnam("adm");
         const gid_t adm_gid = adm ? adm->gr_gid : 4;
         return refused("chown", chown(out.c_str(), 0, adm_gid) || chmod(out.c_str(), 0640));
     }},
    {"OwnedByNobody", [](const std::string &out) { return refused("chown", chown(out.c_str(), kNobody, kNobody)); }},
    {"AclEntryForNobody",
     [](const std::string &out) {
         const std::string acl = acl_with_nobody();
         return refused("ACL", setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0));
     }},
    {"UserAttribute",
     [](const std::string &out) {
         const char value[] = "tilt series 7, session 2";
         return refused("user attribute", setxattr(out.c_str(), "user.kyvane.origin", value, sizeof value - 1, 0));
     }},
    {"TwoHardLinks", [](const std::string &) { return std::string(); }, {"twin.mrc"}},
    {"SetUserIdAndSetGroupIdBits", [](const std::string &out) { return refused("chmod", chmod(out.c_str(), 06644)); }},
    {"TrustedAttribute",
     [](const std::string &out) {
         const char value[] = "kept by root";
         return refused("trusted attribute",
                        setxattr(out.c_str(), "trusted.kyvane.note", value, sizeof value - 1, 0));
     }},
    // The new file is born with the directory's ACL, which the old one
    // never had.
    {"DirectoryDefaultAclNoneOnTheFile",
     [](const std::string &out) {
         const std::string acl = acl_with_nobody(4), where = std::filesystem::path(out).parent_path();
         return refused("default ACL",
                        setxattr(where.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0));
     }},
    // Both carry an entry for nobody: r-- inherited, rw- the file's own.
    {"AclEntryDifferingFromTheDirectoryDefaults",
     [](const std::string &out) {
         const std::string dflt = acl_with_nobody(4), own = acl_with_nobody(6);
         const std::string where = std::filesystem::path(out).parent_path();
         return refused("ACL",
                        setxattr(where.c_str(), "system.posix_acl_default", dflt.data(), dflt.size(), 0) ||
                            setxattr(out.c_str(), "system.posix_acl_access", own.data(), own.size(), 0));
     }},
    {"NoDump", [](const std::string &out) { return add_inode_flags(out, FS_NODUMP_FL); }},
    {"NoAtime", [](const std::string &out) { return add_inode_flags(out, FS_NOATIME_FL); }},
    {"NoDumpAndNoAtime", [](const std::string &out) { return add_inode_flags(out, FS_NODUMP_FL | FS_NOATIME_FL); }},
    // No-copy-on-write takes only while a file is empty: the new file must
    // get it before any data (file systems that have the flag: btrfs).
    {"NoCopyOnWrite", [](const std::string &out) { return add_inode_flags(out, FS_NOCOW_FL); }},
};

using E2eOutputIdentityKept = E2eOutputTable<identity_case_t>;

// Whatever stands at the output's name afterwards is the same file to its
// owner and to the system: mode with its set-id bits, owner, group, ACLs by
// value, every attribute, inode flags, and a file of several names stays one
// file that every name shows anew.
TEST_P(E2eOutputIdentityKept, KeepsTheFilesIdentity)
{
    const identity_case_t &c = GetParam();
    const std::string where = subdir("identity");
    const std::string out = where + "/out.mrc";
    make_output(out);
    for (const std::string &name : c.other_names)
        ASSERT_EQ(link(out.c_str(), (where + "/" + name).c_str()), 0);
    const std::string refused = c.setup(out);
    if (!refused.empty())
        GTEST_SKIP() << refused;
    const identity_t before = identity(out);
    const std::set<std::string> names = e2e_listing(where);
    const run_result_t r = e2e_run(args(out));
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    const identity_t after = identity(out);
    ASSERT_TRUE(after.ok) << c.name;
    EXPECT_EQ(after.mode, before.mode) << c.name;
    EXPECT_EQ(after.uid, before.uid) << c.name;
    EXPECT_EQ(after.gid, before.gid) << c.name;
    EXPECT_EQ(after.nlink, before.nlink) << c.name;
    EXPECT_EQ(after.flags, before.flags) << c.name;
    EXPECT_EQ(after.xattrs, before.xattrs)
        << c.name << "\nbefore: " << describe(before) << "\nafter:  " << describe(after);
    expect_volume(out, c.name);
    for (const std::string &name : c.other_names) {
        const identity_t twin = identity(where + "/" + name);
        EXPECT_TRUE(twin.dev == after.dev && twin.ino == after.ino) << c.name << ": " << name;
        expect_volume(where + "/" + name, c.name);
    }
    EXPECT_EQ(e2e_listing(where), names) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eOutputIdentityKept, ::testing::ValuesIn(kIdentityCases),
                         row_name<identity_case_t>);

// XFS reports ENODATA when the ACL a new file inherited from its directory
// is removed: it is gone all the same, so the output is still replaced by a
// rename, without the ACL the old file never had.
TEST_F(E2eOutputIdentity, InheritedAclAlreadyGone)
{
    const std::string where = subdir("xfs");
    const std::string out = where + "/out.mrc";
    make_output(out, 0640);
    const std::string acl = acl_with_nobody(4);
    if (setxattr(where.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "default ACL refused: " << std::strerror(errno);
    const struct stat before = status(out);
    const run_result_t r = run(out, "xattr-gone");
    EXPECT_EQ(r.status, 0) << r.err;
    const identity_t after = identity(out);
    EXPECT_NE(after.ino, before.st_ino) << "copied into the old file, not renamed over it";
    EXPECT_EQ(after.mode, before.st_mode);
    EXPECT_EQ(after.xattrs.count("system.posix_acl_access"), 0u) << describe(after);
    expect_volume(out, "default ACL in the directory");
    EXPECT_EQ(e2e_listing(where), std::set<std::string>{"out.mrc"});
}

struct inode_flags_case_t {
    const char *name;
    unsigned file_flags;  // set on the old file
    unsigned dir_flags;   // set on the directory, cleared from the old file
    friend void PrintTo(const inode_flags_case_t &row, std::ostream *os) { *os << row.name; }
};

const inode_flags_case_t kInodeFlagsCases[] = {
    {"Synchronous", FS_SYNC_FL, 0},
    {"Compression", FS_COMPR_FL, 0},
    {"NoCompression", FS_NOCOMP_FL, 0},
    {"NoDumpInheritedFromTheDirectory", 0, FS_NODUMP_FL},
    {"SynchronousInheritedFromTheDirectory", 0, FS_SYNC_FL},
    {"NoAtimeKeptNoDumpInherited", FS_NOATIME_FL, FS_NODUMP_FL},
};

using E2eOutputInodeFlags = E2eOutputTable<inode_flags_case_t>;

// Inode flags the user set survive the replacement, a row each where the
// file system has the flag; one the new file inherits from its directory
// but the old one lacks is taken off.
TEST_P(E2eOutputInodeFlags, InodeFlags)
{
    const inode_flags_case_t &c = GetParam();
    const std::string where = subdir("flags");
    const std::string out = where + "/out.mrc";
    const inode_flag_t dir_flag(where, (int)c.dir_flags);
    if (c.dir_flags && dir_flag.error)
        GTEST_SKIP() << std::strerror(dir_flag.error);
    make_output(out);
    std::string why = c.file_flags ? add_inode_flags(out, c.file_flags) : std::string();
    if (why.empty() && c.dir_flags && (inode_flags(out) & c.dir_flags) == 0)
        why = "the file system does not pass the directory's flag on";
    if (why.empty() && c.dir_flags && set_inode_flag(out, (int)c.dir_flags, false) != 0)
        why = "the inherited flag cannot be cleared";
    if (why.empty() && (inode_flags(out) & kUserFlags) != c.file_flags)
        why = "the file system keeps other flags";
    if (!why.empty())
        GTEST_SKIP() << why;
    const run_result_t r = run(out, "");
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(inode_flags(out), c.file_flags) << c.name << std::hex << ": flags 0x" << inode_flags(out);
    expect_volume(out, c.name);
    EXPECT_EQ(e2e_listing(where), std::set<std::string>{"out.mrc"}) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eOutputInodeFlags, ::testing::ValuesIn(kInodeFlagsCases),
                         row_name<inode_flags_case_t>);

// A set-group-id bit the kernel would drop from the new file (its group is
// not the user's) keeps the old file, which the volume is copied into.
TEST_F(E2eOutputIdentity, SetGroupIdBitKeepsTheOldFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run as another user";
    // New files take the directory's group, which the user is not in.
    const std::string where = subdir("setgid", 02777, 0, kForeignGroup);
    const std::string out = where + "/out.mrc";
    make_output(out, 02664, kNobody, kForeignGroup);
    // What the kernel leaves of the mode when the user writes the file.
    const std::string probe = dir.file("setgid-probe");
    make_output(probe, 02664, kNobody, kForeignGroup);
    ASSERT_EQ(run_as(kNobody, kNobody, [&] {
                  const int fd = open(probe.c_str(), O_WRONLY | O_CLOEXEC);
                  const bool ok = fd >= 0 && write(fd, "x", 1) == 1;
                  if (fd >= 0)
                      close(fd);
                  return ok ? 0 : 1;
              }),
              0);
    const identity_t before = identity(out);
    const run_result_t r = run(out, "", as_user(kNobody));
    EXPECT_EQ(r.status, 0) << r.err;
    const identity_t after = identity(out);
    EXPECT_EQ(after.ino, before.ino) << "renamed over: the set-group-id bit could not be given";
    EXPECT_EQ(after.mode & 07777, mode_of(probe)) << std::oct << after.mode;
    EXPECT_TRUE(after.uid == before.uid && after.gid == before.gid);
    expect_volume(out, "set-group-id output");
    EXPECT_EQ(e2e_listing(where), std::set<std::string>{"out.mrc"});
}

const uint16_t kAclUser = 0x01, kAclNamed = 0x02, kAclGroup = 0x04, kAclMask = 0x10, kAclOthers = 0x20;

struct new_mode_case_t {
    const char *name;
    std::vector<acl_entry_t> acl;  // the directory's default ACL, none when empty
    mode_t umask_bits;
    mode_t dir_mode;
    int runner;
    mode_t mode;
    friend void PrintTo(const new_mode_case_t &row, std::ostream *os) { *os << row.name; }
};

const new_mode_case_t kNewModeCases[] = {
    {"DefaultAclWithAMask",
     {{kAclUser, 6, kNoId},
      {kAclNamed, 7, (uint32_t)kOther},
      {kAclGroup, 6, kNoId},
      {kAclMask, 4, kNoId},
      {kAclOthers, 0, kNoId}},
     022, 0755, 0, 0640},
    {"DefaultAclWithoutAMask", {{kAclUser, 6, kNoId}, {kAclGroup, 2, kNoId}, {kAclOthers, 4, kNoId}}, 077, 0755, 0,
     0624},
    {"DefaultAclOthersMayWrite", {{kAclUser, 4, kNoId}, {kAclGroup, 0, kNoId}, {kAclOthers, 6, kNoId}}, 022, 0755, 0,
     0406},
    {"Umask027NoDefaultAcl", {}, 027, 0755, 0, 0640},
    {"Umask002NoDefaultAcl", {}, 002, 0755, 0, 0664},
    {"DefaultAclWithAMaskDirectoryNotReadable",
     {{kAclUser, 6, kNoId},
      {kAclNamed, 7, (uint32_t)kOther},
      {kAclGroup, 6, kNoId},
      {kAclMask, 4, kNoId},
      {kAclOthers, 0, kNoId}},
     022, 0733, kNobody, 0640},
    {"Umask007DirectoryNotReadable", {}, 007, 0733, kNobody, 0660},
};

using E2eOutputNewMode = E2eOutputTable<new_mode_case_t>;

// A new output gets the mode and ACL a plain create would give it in its
// directory: the default ACL's mask where it has one, its group entry
// where not, its other entry; the umask where there is no default ACL. Also
// where the user may write the directory but not read it.
TEST_P(E2eOutputNewMode, ModeOfANewOutput)
{
    const new_mode_case_t &c = GetParam();
    if (c.runner != 0 && geteuid() != 0)
        GTEST_SKIP() << "only root can run as another user";
    const std::string where = subdir("mode", c.dir_mode);
    if (!c.acl.empty()) {
        const std::string acl = acl_blob(c.acl);
        if (setxattr(where.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
            GTEST_SKIP() << "default ACL refused: " << std::strerror(errno);
    }
    const std::string out = where + "/out.mrc", probe = where + "/probe";
    const mode_t saved = umask(c.umask_bits);
    const int plain = plain_write(probe, c.runner);
    const run_result_t r = run(out, "", as_user(c.runner));
    umask(saved);
    ASSERT_EQ(plain, 0) << c.name;
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(mode_of(probe), c.mode) << c.name << ": the kernel's own create";
    EXPECT_EQ(mode_of(out), c.mode) << c.name << std::oct << ": mode 0" << mode_of(out);
    EXPECT_EQ(xattr_of(out, "system.posix_acl_access"), xattr_of(probe, "system.posix_acl_access")) << c.name;
    expect_volume(out, c.name);
    EXPECT_EQ(e2e_listing(where), (std::set<std::string>{"out.mrc", "probe"})) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, E2eOutputNewMode, ::testing::ValuesIn(kNewModeCases), row_name<new_mode_case_t>);

// Where the file system cannot store a mode, a new output takes the one it
// gives (as an ordinary user's plain write would); a replacement is copied
// into the old file, whose identity stays.
TEST_F(E2eOutputIdentity, FileSystemThatRefusesChmod)
{
    for (const bool exists : {false, true}) {
        const std::string what = exists ? "replacement" : "new output";
        const std::string where = subdir(std::string("nochmod-") + (exists ? "1" : "0"), 0755, kNobody, kNobody);
        const std::string out = where + "/out.mrc";
        if (exists)
            make_output(out, 0640, kNobody, kNobody);
        const identity_t before = identity(out);
        run_options_t as_user;
        as_user.uid = as_user.gid = kNobody;
        const run_result_t r = run(out, "chmod-deny", as_user);
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        expect_volume(out, what);
        const identity_t after = identity(out);
        if (exists) {
            EXPECT_TRUE(after.ino == before.ino && after.mode == before.mode) << what << ": " << describe(after);
        } else {
            // Private, as it was made: never more open than asked.
            EXPECT_EQ(after.mode & 07777, 0600u) << what;
            EXPECT_EQ(after.uid, (uid_t)kNobody) << what;
        }
        EXPECT_EQ(e2e_listing(where), std::set<std::string>{"out.mrc"}) << what;
    }
}

}  // namespace

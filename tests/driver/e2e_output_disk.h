// What the end-to-end tests of the output road read back from the disk to
// tell what a run did to a file: its identity (mode, owner, links, inode
// flags, attributes), its bytes and status, its blocks and time.
#ifndef KYVANE_TESTS_DRIVER_E2E_OUTPUT_DISK_H
#define KYVANE_TESTS_DRIVER_E2E_OUTPUT_DISK_H

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/driver/e2e_util.h"

// The inode flags a user may set with chattr that a replaced file keeps:
// no-dump, no-atime, no-copy-on-write, synchronous, compress, no-compress.
const unsigned kUserFlags =
    FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL;

// The user-settable inode flags of a regular file (not followed), or 0.
inline unsigned inode_flags(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        flags = 0;
    if (fd >= 0)
        close(fd);
    return (unsigned)flags & kUserFlags;
}

// What a replaced output must keep: its mode, owner, links, inode flags and
// every extended attribute the caller can see (to root: user.*, trusted.*,
// security.* and the POSIX ACLs).
struct identity_t {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t nlink = 0;
    unsigned flags = 0;
    std::map<std::string, std::string> xattrs;
};

inline identity_t identity(const std::string &path)
{
    identity_t id;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return id;
    id.ok = true;
    id.dev = st.st_dev, id.ino = st.st_ino, id.mode = st.st_mode, id.uid = st.st_uid;
    id.gid = st.st_gid, id.nlink = st.st_nlink;
    id.flags = S_ISREG(st.st_mode) ? inode_flags(path) : 0;
    std::string names(65536, '\0');
    const ssize_t n = llistxattr(path.c_str(), &names[0], names.size());
    for (size_t at = 0; n > 0 && at < (size_t)n; at += std::strlen(&names[at]) + 1) {
        const std::string name = &names[at];
        std::string value(65536, '\0');
        const ssize_t len = lgetxattr(path.c_str(), name.c_str(), &value[0], value.size());
        id.xattrs[name] = len < 0 ? "(unreadable)" : value.substr(0, (size_t)len);
    }
    return id;
}

inline std::string describe(const identity_t &id)
{
    std::ostringstream s;
    s << "mode " << std::oct << id.mode << std::dec << ", owner " << id.uid << ":" << id.gid << ", "
      << id.nlink << " link(s), flags " << std::hex << id.flags << std::dec << ", attributes:";
    for (const auto &x : id.xattrs)
        s << " " << x.first << " (" << x.second.size() << " bytes)";
    return s.str();
}

// A regular file's bytes and status, to tell whether anything touched it.
struct file_state_t {
    bool ok = false;
    std::string bytes;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    bool operator==(const file_state_t &o) const
    {
        return ok == o.ok && bytes == o.bytes && ino == o.ino && mode == o.mode && uid == o.uid;
    }
};

inline file_state_t file_state(const std::string &path)
{
    file_state_t f;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return f;
    f.ok = true;
    f.bytes = read_whole_file(path);
    f.ino = st.st_ino, f.mode = st.st_mode, f.uid = st.st_uid;
    return f;
}

// The inode the path leads to, or 0.
inline ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A regular file's bytes (not followed), or "(none)".
inline std::string bytes_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? read_whole_file(path) : std::string("(none)");
}

// The permission bits of the file the path leads to, or 0.
inline mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// An extended attribute of the file the path leads to, or "(none)".
inline std::string xattr_of(const std::string &path, const char *name)
{
    std::string value(4096, '\0');
    const ssize_t n = getxattr(path.c_str(), name, &value[0], value.size());
    return n < 0 ? std::string("(none)") : value.substr(0, (size_t)n);
}

// What a file holds on the disk: its bytes, the blocks it takes and its
// modification time.
struct on_disk_t {
    std::string bytes;
    long long blocks = -1;
    struct timespec mtime = {};
    bool operator==(const on_disk_t &o) const
    {
        return bytes == o.bytes && blocks == o.blocks && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

inline on_disk_t on_disk(const std::string &path)
{
    on_disk_t d;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return d;
    d.bytes = read_whole_file(path);
    d.blocks = (long long)st.st_blocks;
    d.mtime = st.st_mtim;
    return d;
}

inline std::string describe(const on_disk_t &d)
{
    return std::to_string(d.bytes.size()) + " bytes in " + std::to_string(d.blocks) + " blocks, mtime " +
           std::to_string(d.mtime.tv_sec) + "." + std::to_string(d.mtime.tv_nsec);
}

#endif

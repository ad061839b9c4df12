// What the end-to-end tests of the output road change on the system for
// their lifetime and put back whatever happens: the users a run acts as,
// inode flags, ACLs, the kernel's protections of shared directories and
// mounts.
#ifndef KYVANE_TESTS_DRIVER_E2E_OUTPUT_SYSTEM_H
#define KYVANE_TESTS_DRIVER_E2E_OUTPUT_SYSTEM_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "tests/driver/e2e_util.h"

// The unprivileged user the ordinary-user cases run as (CI runs as root).
const int kNobody = 65534;

// Another user sharing the directories, and a group neither user is in;
// neither need exist.
const int kOther = 4242;
const int kForeignGroup = 4344;

// Adds inode flags to a file as chattr does; why that is refused, or
// nothing. The file is emptied and refilled around it: a file system takes
// no-copy-on-write only while a file is empty.
inline std::string add_inode_flags(const std::string &path, unsigned add)
{
    const std::string bytes = read_whole_file(path);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    int flags = 0;
    std::string why;
    if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || ftruncate(fd, 0) != 0)
        why = std::string("FS_IOC_GETFLAGS: ") + std::strerror(errno);
    else if (flags |= (int)add, ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
        why = std::string("FS_IOC_SETFLAGS refused: ") + std::strerror(errno);
    if (fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), 0) != (ssize_t)bytes.size())
        why = std::string("rewrite: ") + std::strerror(errno);
    if (fd >= 0)
        close(fd);
    return why;
}

// Sets or clears an inode flag as chattr does; 0, or the errno of the
// refusal.
inline int set_inode_flag(const std::string &path, int flag, bool on)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int flags = 0, error = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        error = errno;
    } else {
        flags = on ? flags | flag : flags & ~flag;
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            error = errno;
    }
    close(fd);
    return error;
}

// An inode flag for its lifetime only: the scratch directory must be
// removable whatever the test's outcome.
struct inode_flag_t {
    std::string path;
    int flag;
    int error;  // errno of the refusal, 0 when set
    inode_flag_t(const std::string &p, int f) : path(p), flag(f), error(set_inode_flag(p, f, true)) {}
    ~inode_flag_t()
    {
        if (!error)
            set_inode_flag(path, flag, false);
    }
    inode_flag_t(const inode_flag_t &) = delete;
    inode_flag_t &operator=(const inode_flag_t &) = delete;
};

// An entry of an ACL as the kernel stores it: tag, permissions, and the
// user or group (kNoId for the owner, owning group, mask and others).
struct acl_entry_t {
    uint16_t tag, perm;
    uint32_t id;
};

const uint32_t kNoId = 0xFFFFFFFF;

// An ACL as the kernel stores it (system.posix_acl_access or _default).
inline std::string acl_blob(const std::vector<acl_entry_t> &entries)
{
    const uint32_t version = 2;
    std::string blob(reinterpret_cast<const char *>(&version), sizeof version);
    for (const acl_entry_t &e : entries)
        blob.append(reinterpret_cast<const char *>(&e), sizeof e);
    return blob;
}

// The owner, group and others as the mode has them, plus perm for nobody
// (setfacl -m u:nobody:rw: perm 6).
inline std::string acl_with_nobody(uint16_t perm = 6)
{
    return acl_blob({
        {0x01, 6, kNoId},                    // owner
        {0x02, perm, (uint32_t)kNobody},     // the named user
        {0x04, 4, kNoId},                    // owning group
        {0x10, (uint16_t)(perm | 4), kNoId}, // mask
        {0x20, 4, kNoId},                    // others
    });
}

// Why a setup step failed (the file system or the user may not allow it),
// or nothing.
inline std::string refused(const char *what, int failed)
{
    return failed ? std::string(what) + " refused: " + std::strerror(errno) : std::string();
}

// The kernel's own answer to a plain write of path by uid: 0, or its errno.
inline int plain_write(const std::string &path, int uid)
{
    const auto open_it = [&] {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return errno;
        close(fd);
        return 0;
    };
    return uid == 0 ? open_it() : run_as(uid, uid, open_it);
}

// The kernel's protections of links and files in shared directories
// (fs.protected_symlinks, fs.protected_regular) are the whole machine's, and
// tests in other processes change them too. A test whose result depends on
// them holds this lock, across processes, from before any change until the
// settings are restored; within one process the first holder takes it and
// the last gives it back, so that two settings of one row do not wait on
// each other. Settings are changed from the test's own thread only, but
// the count is guarded all the same.
const char *const kSettingsLock = "/tmp/kyvane-test-fs-protection.lock";

inline std::mutex settings_lock_mutex;
inline int settings_lock_fd = -1;
inline int settings_lock_holders = 0;

// 0 once the lock is held, or the errno of the failure.
inline int settings_lock_take()
{
    const std::lock_guard<std::mutex> hold(settings_lock_mutex);
    if (settings_lock_holders == 0) {
        // Opened, not created, where it exists: a file another user made in
        // /tmp is refused to an O_CREAT open under fs.protected_regular.
        int fd = open(kSettingsLock, O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            fd = open(kSettingsLock, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST)
            fd = open(kSettingsLock, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                close(fd);
                return error;
            }
        }
        settings_lock_fd = fd;
    }
    settings_lock_holders++;
    return 0;
}

inline void settings_lock_give()
{
    const std::lock_guard<std::mutex> hold(settings_lock_mutex);
    if (--settings_lock_holders == 0) {
        close(settings_lock_fd);  // the lock goes with the last descriptor
        settings_lock_fd = -1;
    }
}

// The settings lock for its lifetime.
struct settings_lock_t {
    int error;  // errno of the failure, 0 when held
    settings_lock_t() : error(settings_lock_take()) {}
    ~settings_lock_t()
    {
        if (!error)
            settings_lock_give();
    }
    settings_lock_t(const settings_lock_t &) = delete;
    settings_lock_t &operator=(const settings_lock_t &) = delete;
};

// A kernel setting of /proc/sys/fs changed for its lifetime only, put back
// whatever happens, the settings lock held from before the change until
// after the restore.
struct sysctl_t {
    settings_lock_t lock;  // first made, last gone
    std::string path, old;
    int error = 0;  // errno of the refused change, 0 when made
    sysctl_t(const std::string &name, const std::string &value) : path("/proc/sys/fs/" + name)
    {
        if ((error = lock.error) != 0)
            return;
        old = read_whole_file(path);
        if (old.empty() || !write_value(value))
            error = errno ? errno : EIO;
    }
    ~sysctl_t()
    {
        if (!error)
            write_value(old);
    }
    bool write_value(const std::string &value) const
    {
        errno = 0;
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && write(fd, value.data(), value.size()) == (ssize_t)value.size();
        if (fd >= 0)
            close(fd);
        return ok;
    }
    sysctl_t(const sysctl_t &) = delete;
    sysctl_t &operator=(const sysctl_t &) = delete;
};

// Gives this process a mount namespace of its own, its mounts private, so
// that mounts made in it vanish with the process. Where unshare is refused
// the mounts are the system's, and each test undoes its own.
inline void own_mount_namespace()
{
    if (unshare(CLONE_NEWNS) == 0)
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

// Keeps a mount for its lifetime only, whatever the test's outcome.
struct mount_t {
    std::string target;
    int error = 0;  // errno of the refused mount, 0 when mounted
    mount_t(const std::string &source, const std::string &to, const char *type, unsigned long flags,
            const char *data)
        : target(to)
    {
        if (mount(source.c_str(), to.c_str(), type, flags, data) != 0)
            error = errno;
    }
    ~mount_t()
    {
        if (!error)
            umount2(target.c_str(), MNT_DETACH);
    }
    mount_t(const mount_t &) = delete;
    mount_t &operator=(const mount_t &) = delete;
};

#endif

// The road's rules: which road a volume takes to its name (renamed over
// the old file, or copied into it), whether there is room beside it, and
// which files cannot take a volume at all. The create's steps
// (prepare.cpp) ask them; they decide on facts and act on nothing.
#include <fcntl.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "mrc/mrc_internal.h"
#include "mrc/output/output_parts.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

int mrc_output_choose(const mrc_output_facts_t *f)
{
    // A rename must replace the very file the path leads to, on its own
    // mount, where the user may remove it and where the directory keeps no
    // name for ever; else the volume is copied into it.
    if (!f->exists) return MRC_REPLACE_RENAME;
    if (f->links > 1 || f->other_mount || f->sticky_other || f->append_only_dir)
        return MRC_REPLACE_COPY;
    return MRC_REPLACE_RENAME;
}

// The mount a descriptor lies on, or 0 when the kernel does not tell.
static uint64_t mrc_plan_mount_id(int fd)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
        return 0;
    return sx.stx_mnt_id;
}

mrc_output_facts_t mrc_plan_facts(const mrc_output_t *out, int target, const struct stat *st)
{
    mrc_output_facts_t facts = {};
    facts.exists = target >= 0;
    if (target >= 0) {
        const uid_t me = geteuid();
        struct stat dst;
        facts.links = (int64_t)st->st_nlink;
        facts.other_mount = mrc_plan_mount_id(target) != mrc_plan_mount_id(out->dir_fd);
        facts.sticky_other = fstat(out->dir_fd, &dst) == 0 && (dst.st_mode & S_ISVTX) && me != 0 &&
                             me != st->st_uid && me != dst.st_uid;
        facts.append_only_dir = out->append_only;
    }
    return facts;
}

// The volume of `bytes` (*need) and the blocks a file holds (*held; none
// for held_blocks512 -1), counted in blocks of the file system, which no
// size overflows. False for a file system that keeps no block count
// (ramfs): it has no limit to meet.
static bool mrc_plan_blocks(const struct statvfs *vfs, int64_t bytes, int64_t held_blocks512, int64_t *need,
                            int64_t *held)
{
    if (vfs->f_frsize == 0 || vfs->f_blocks == 0) return false;
    const int64_t block = (int64_t)vfs->f_frsize;
    *need = (bytes - 1) / block + 1;
    *held = held_blocks512 >= 0 ? held_blocks512 * 512 / block : 0;
    return true;
}

int mrc_output_room(const struct statvfs *vfs, int64_t bytes, int64_t held_blocks512, int plan)
{
    int64_t need = 0, held = 0;
    if (bytes < 1 || !mrc_plan_blocks(vfs, bytes, held_blocks512, &need, &held)) return 1;
    const int64_t avail = (int64_t)vfs->f_bavail;
    int64_t beside = need;
    if (plan == MRC_REPLACE_COPY && need > held && __builtin_add_overflow(need, need - held, &beside))
        return 1;
    if (avail >= beside) return 1;
    return held_blocks512 >= 0 && avail + held >= need ? 0 : 1;
}

bool mrc_plan_room_lacking(const struct statvfs *vfs, int64_t bytes, int64_t held_blocks512)
{
    int64_t need = 0, held = 0;
    if (!mrc_plan_blocks(vfs, bytes, held_blocks512, &need, &held)) return true;
    return need - held <= (int64_t)vfs->f_bavail;
}

const char mrc_plan_too_large[] = "the file-size limit (ulimit -f) is below the volume's size";
const char mrc_plan_own_stream_text[] = "it is the program's own standard output or error";
// What the guard holds on a standard stream closed at the start.
const char mrc_plan_closed_descriptor[] = "no file is open on that descriptor";

bool mrc_plan_over_size_limit(int64_t bytes)
{
    struct rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
           (uint64_t)bytes > (uint64_t)limit.rlim_cur;
}

const char *mrc_plan_unseekable(mode_t mode)
{
    return S_ISSOCK(mode) ? "a socket cannot take a volume, whose header is written last"
                          : "a pipe, FIFO or terminal cannot take a volume, whose header is written last";
}

bool mrc_plan_own_stream(const struct stat *st)
{
    if (!S_ISREG(st->st_mode) && !S_ISBLK(st->st_mode)) return false;
    for (int fd = 1; fd <= 2; ++fd) {
        struct stat s;
        if (fstat(fd, &s) == 0 && s.st_dev == st->st_dev && s.st_ino == st->st_ino) return true;
    }
    return false;
}

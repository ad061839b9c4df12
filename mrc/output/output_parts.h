// The parts of the output road, for its own files and their unit tests:
//   volume.cpp   (mrc_volume_)   the owner of the volume file's life: the record's
//                                reset and release, the file beside and its hidden
//                                names, the blocks reserved and given back, and what
//                                a dying process must still undo
//   path.cpp     (mrc_path_)     the path resolved once, under the kernel's rules
//   identity.cpp (mrc_identity_) the replaced file's flags, owner, attributes, ACLs, mode
//   plan.cpp     (mrc_plan_)     the rules: which road, room beside, what is refused
//   prepare.cpp  (mrc_prepare_)  the create's steps, over the four above
//   place.cpp    (mrc_place_)    the close: copy, link, rename, directory sync
// Path, identity, plan and place use the owner and never each other; only
// the create's steps use several of them.
#ifndef KYVANE_MRC_OUTPUT_OUTPUT_PARTS_H
#define KYVANE_MRC_OUTPUT_OUTPUT_PARTS_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "mrc/output/output.h"

// ---- The owner of the volume file's life (volume.cpp) ---------------------

// A descriptor held by a step of the road: closed when the step ends,
// unless handed on with take(). Closing leaves errno as the failed call
// left it, for the refusal that follows.
struct mrc_fd_t {
    int fd = -1;
    mrc_fd_t() = default;
    explicit mrc_fd_t(int held) : fd(held) {}
    mrc_fd_t(const mrc_fd_t &) = delete;
    mrc_fd_t &operator=(const mrc_fd_t &) = delete;
    ~mrc_fd_t() { reset(-1); }
    void reset(int held)
    {
        if (fd >= 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
        }
        fd = held;
    }
    int take()
    {
        const int held = fd;
        fd = -1;
        return held;
    }
};

// Closes *fd where open and marks it closed.
static inline void mrc_volume_close(int *fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}
// The name through which the kernel reaches an open descriptor's file.
std::string mrc_volume_fd_name(int fd);

// The record as before any set-up: nothing held, the road in place.
void mrc_volume_reset(mrc_output_t *out);

// A hidden name beside the output for a volume being put in place.
void mrc_volume_hidden_name(const mrc_output_t *out, char *name, size_t size);
// Makes the file the volume is written into beside the output, open to its
// owner alone until it has its final mode: unnamed where the file system
// allows it, else under a hidden name (never in a directory that would keep
// that name). -1 with errno.
int mrc_volume_make_beside(mrc_output_t *out);
// Takes the hidden name away: 0, or the errno of the refusal, the name then
// kept for the report (mrc_volume_left_name).
int mrc_volume_remove_hidden(mrc_output_t *out);
// The hidden name the system last refused to take away, in this thread.
const char *mrc_volume_left_name(void);
// Gives up the file made beside the output (*fd, closed) and its name.
void mrc_volume_drop_beside(mrc_output_t *out, int *fd);

// What mrc_volume_reserve says when the file system cannot reserve: its
// free space decides then (mrc_plan_room_lacking), judged by the caller.
enum { MRC_VOLUME_UNRESERVED = -1 };
// Reserves the volume's blocks in fd (its size unchanged), so that a full
// disk or a quota refuses the run now and not part-way. 0 when reserved,
// MRC_VOLUME_UNRESERVED, or the errno.
int mrc_volume_reserve(int fd, int64_t bytes);
// Marks the old file as holding a reservation, with its modification time
// now (the one returned, or NULL when it cannot be read and nothing is
// marked): until the reservation ends, a run that ends without the copy
// gives the blocks back (mrc_volume_end_reservation, or mrc_drop_unfinished).
const struct timespec *mrc_volume_hold_old(mrc_output_t *out);
// The volume's blocks reserved in the old file, past its end where it is
// smaller, for the copy at the close; the old file held as above.
int mrc_volume_reserve_old(mrc_output_t *out, int64_t bytes);
// Makes the regular file fd the volume's file, cut as a plain write cuts
// it, only once it is known to hold the volume: what it lacks is reserved
// first, and again once cut. Where the file system cannot reserve, room
// decides (its free space judged with the blocks fd held before the cut).
// A refusal before the cut gives the blocks back, with the modification
// time mtime. 0, or the errno.
int mrc_volume_cut_reserved(int fd, int64_t bytes, const struct timespec *mtime, bool room);
// Ends the reservation in the old file: given back (give_back true: the
// volume will not be copied into it) or kept, as the copy begins.
void mrc_volume_end_reservation(mrc_output_t *out, bool give_back);
// Cuts fd to its own size, which frees the blocks reserved past its end and
// keeps every byte, and puts its modification time back (nothing where
// mtime is NULL). Async-signal-safe; a refusal leaves the blocks or the
// time as they are.
void mrc_volume_give_back(int fd, const struct timespec *mtime);

// ---- The path resolver (path.cpp) -----------------------------------------

// What stands at the name a path leads to.
enum mrc_path_found_t {
    MRC_PATH_FAILED = -1,     // the path cannot be followed (errno says why)
    MRC_PATH_NOTHING = 0,     // no file: a create makes it
    MRC_PATH_FILE = 1,        // a file (a link-free look at it in *st)
    MRC_PATH_DESCRIPTOR = 2,  // an entry of a descriptor table in /proc
};

// Follows path to the name a create would make or open: its directory
// (*dir, O_PATH, the caller's to close unless MRC_PATH_FAILED) and the name
// in it (*base). Links of the last component are followed under the
// kernel's rules, the rest by the kernel itself.
mrc_path_found_t mrc_path_resolve(const char *path, int *dir, std::string *base, struct stat *st);
// A value of /proc/sys/fs, or -1 when it cannot be read.
int mrc_path_fs_sysctl(const char *name);
typedef int (*mrc_path_setting_fn)(const char *name);
// The kernel's rules for a link (mrc_path_may_follow) and for an existing
// file or FIFO opened with O_CREAT (mrc_path_may_open_planted) found in a
// directory, for the effective user, under the protected_* settings as
// `setting` reads them (read only where they decide).
bool mrc_path_may_follow(const struct stat *dir, const struct stat *link,
                         mrc_path_setting_fn setting = mrc_path_fs_sysctl);
bool mrc_path_may_open_planted(const struct stat *dir, const struct stat *file,
                               mrc_path_setting_fn setting = mrc_path_fs_sysctl);
// True when name in dir is an entry of a process's descriptor table in /proc.
bool mrc_path_descriptor_entry(int dir, const std::string &name);

// ---- The replaced file's identity (identity.cpp) --------------------------

// Gives the new file (tmp) the flags, owner, group, attributes, ACLs and mode
// of the one it replaces (target, st), before any data goes in. False when
// any of it cannot be given.
bool mrc_identity_copy(int tmp, int target, const struct stat *st);
// The mode a plain create with 0666 would give in the output's directory.
mode_t mrc_identity_created_mode(const mrc_output_t *out);

// ---- The rules (plan.cpp; mrc_output_choose and mrc_output_room besides) --

// The facts mrc_output_choose decides on, for the old file (target, st;
// none where target is -1) in the output's directory.
mrc_output_facts_t mrc_plan_facts(const mrc_output_t *out, int target, const struct stat *st);
// True when a regular file of `bytes` is over the file-size limit: it would
// fail at its last write, after all the work.
bool mrc_plan_over_size_limit(int64_t bytes);
// True when st is the file of the program's own standard output or error:
// the report written there would land among the voxels.
bool mrc_plan_own_stream(const struct stat *st);
// What each refusal means where errno alone would mislead.
extern const char mrc_plan_too_large[];
extern const char mrc_plan_own_stream_text[];
extern const char mrc_plan_closed_descriptor[];
// The refusal of a file that cannot seek, worded for what it is.
const char *mrc_plan_unseekable(mode_t mode);
// Where nothing can be reserved: true when the file system's free space
// takes the blocks a file holding held_blocks512 (its st_blocks) lacks of a
// volume of `bytes`.
bool mrc_plan_room_lacking(const struct statvfs *vfs, int64_t bytes, int64_t held_blocks512);

#endif

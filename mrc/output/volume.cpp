// The owner of the volume file's life, from the create to the close or the
// end of the process: the record's reset and release, the file beside the
// output and its hidden names, the blocks reserved for the volume and those
// given back to the old file, and the record of what a process that dies
// before the close must still undo. Every other part of the road takes and
// gives up these things only through here.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "mrc/mrc_internal.h"
#include "mrc/output/output_parts.h"

std::string mrc_volume_fd_name(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

void mrc_volume_reset(mrc_output_t *out)
{
    out->plan = MRC_REPLACE_IN_PLACE;
    out->dir_fd = -1;
    out->dir_readable = 0;
    out->target_fd = -1;
    out->volume_fd = -1;
    out->tmpfile = 0;
    out->append_only = 0;
    out->named_now = 0;
    out->name[0] = '\0';
    out->temp[0] = '\0';
    out->error = 0;
    out->why = NULL;
    out->why_text[0] = '\0';
    out->room_error = 0;
    out->reserved = 0;
}

// ---- What a process ending without the close must undo ----------------------
// Read by a signal handler: only flags, descriptors, a time and a fixed
// buffer. One output at a time holds each.

// The old file whose blocks past its end the set-up reserved.
static volatile sig_atomic_t mrc_volume_held = 0;
static int mrc_volume_held_fd = -1;
static struct timespec mrc_volume_held_mtime;
static const mrc_output_t *mrc_volume_held_by = NULL;

// The hidden name the program asked to have removed (mrc_guard_output), in a
// directory held by a descriptor of the guard's own, so that the name is
// removed where it was made whatever the path's length.
static volatile sig_atomic_t mrc_volume_guarded = 0;
static char mrc_volume_guard_name[NAME_MAX + 1];
static int mrc_volume_guard_dir = -1;
static const mrc_output_t *mrc_volume_guarded_by = NULL;

static void mrc_volume_unguard(void)
{
    mrc_volume_guarded = 0;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);  // the handler no longer reads them
    mrc_volume_close(&mrc_volume_guard_dir);
    mrc_volume_guarded_by = NULL;
}

int mrc_guard_output(const mrc_image_t *rec)
{
    mrc_volume_unguard();
    mrc_output_t *out = mrc_output_of(rec);
    if (!out || !out->temp[0]) return 0;
    mrc_volume_guard_dir = fcntl(out->dir_fd, F_DUPFD_CLOEXEC, 3);
    if (mrc_volume_guard_dir < 0) {
        // Unguarded, a stop signal would leave the hidden file: gone now.
        const int error = errno;
        mrc_volume_remove_hidden(out);
        errno = error;
        return -1;
    }
    memcpy(mrc_volume_guard_name, out->temp, sizeof mrc_volume_guard_name);
    mrc_volume_guarded_by = out;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);  // the handler reads them once the flag is set
    mrc_volume_guarded = 1;
    return 0;
}

void mrc_volume_give_back(int fd, const struct timespec *mtime)
{
    if (!mtime) return;
    const int saved = errno;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, st.st_size) == 0) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, *mtime};
        futimens(fd, times);
    }
    errno = saved;
}

void mrc_drop_unfinished(void)
{
    const int saved = errno;
    if (mrc_volume_guarded) {
        mrc_volume_guarded = 0;
        unlinkat(mrc_volume_guard_dir, mrc_volume_guard_name, 0);
    }
    if (mrc_volume_held) {
        mrc_volume_held = 0;
        mrc_volume_give_back(mrc_volume_held_fd, &mrc_volume_held_mtime);
    }
    errno = saved;
}

// ---- The blocks reserved ----------------------------------------------------

int mrc_volume_reserve(int fd, int64_t bytes)
{
    if (bytes == INT64_MAX) return 0;  // a size the cache refuses anyway
    for (;;) {
        if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, (off_t)bytes) == 0) return 0;
        if (errno == EINTR) continue;
        // Not the plain call's emulation, which writes zeros block by block.
        if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV)
            return MRC_VOLUME_UNRESERVED;
        return errno;
    }
}

const struct timespec *mrc_volume_hold_old(mrc_output_t *out)
{
    struct stat st;
    if (!out->reserved && fstat(out->target_fd, &st) == 0) {
        out->target_mtime = st.st_mtim;
        out->reserved = 1;
        if (!mrc_volume_held) {
            mrc_volume_held_fd = out->target_fd;
            mrc_volume_held_mtime = st.st_mtim;
            mrc_volume_held_by = out;
            __atomic_signal_fence(__ATOMIC_SEQ_CST);  // the handler reads them once the flag is set
            mrc_volume_held = 1;
        }
    }
    return out->reserved ? &out->target_mtime : NULL;
}

int mrc_volume_reserve_old(mrc_output_t *out, int64_t bytes)
{
    mrc_volume_hold_old(out);
    return mrc_volume_reserve(out->target_fd, bytes);
}

int mrc_volume_cut_reserved(int fd, int64_t bytes, const struct timespec *mtime, bool room)
{
    int error = mrc_volume_reserve(fd, bytes);
    if (error == MRC_VOLUME_UNRESERVED) error = room ? 0 : ENOSPC;
    if (!error && ftruncate(fd, 0) != 0) error = errno;
    if (error) {
        mrc_volume_give_back(fd, mtime);
        return error;
    }
    // The room was judged with the blocks the file held before the cut.
    error = mrc_volume_reserve(fd, bytes);
    return error == MRC_VOLUME_UNRESERVED ? 0 : error;
}

void mrc_volume_end_reservation(mrc_output_t *out, bool give_back)
{
    if (!out->reserved) return;
    if (mrc_volume_held_by == out) {
        mrc_volume_held = 0;
        mrc_volume_held_by = NULL;
    }
    out->reserved = 0;
    if (give_back && out->target_fd >= 0) mrc_volume_give_back(out->target_fd, &out->target_mtime);
}

// ---- The file beside and its hidden names -------------------------------------

void mrc_volume_hidden_name(const mrc_output_t *out, char *name, size_t size)
{
    static unsigned counter = 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const unsigned n = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
    // A readable part of the output's name, within NAME_MAX.
    snprintf(name, size, ".%.200s.part-%d-%x%05lx", out->name, (int)getpid(), n,
             (long)ts.tv_nsec & 0xFFFFF);
}

int mrc_volume_make_beside(mrc_output_t *out)
{
    int fd = openat(out->dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // It gets its name through the process's descriptor table.
        if (access(mrc_volume_fd_name(fd).c_str(), F_OK) == 0) {
            out->tmpfile = 1;
            return fd;
        }
        close(fd);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return -1;
    }
    if (out->append_only) {
        errno = EPERM;
        return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        mrc_volume_hidden_name(out, out->temp, sizeof out->temp);
        fd = openat(out->dir_fd, out->temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) out->temp[0] = '\0';
    return fd;
}

// The hidden name the system last refused to take away, for the report.
static thread_local char mrc_volume_left[NAME_MAX + 1];

const char *mrc_volume_left_name(void)
{
    return mrc_volume_left;
}

int mrc_volume_remove_hidden(mrc_output_t *out)
{
    int refused = 0;
    if (out->temp[0] && out->dir_fd >= 0 && unlinkat(out->dir_fd, out->temp, 0) != 0 && errno != ENOENT) {
        refused = errno;
        memcpy(mrc_volume_left, out->temp, sizeof mrc_volume_left);
    }
    out->temp[0] = '\0';
    return refused;
}

void mrc_volume_drop_beside(mrc_output_t *out, int *fd)
{
    mrc_volume_close(fd);
    mrc_volume_remove_hidden(out);
    out->tmpfile = 0;
}

// ---- The end of the record ----------------------------------------------------

void mrc_output_release(mrc_output_t *out)
{
    mrc_volume_remove_hidden(out);
    if (mrc_volume_guarded_by == out) mrc_volume_unguard();
    mrc_volume_end_reservation(out, true);
    mrc_volume_close(&out->volume_fd);
    mrc_volume_close(&out->dir_fd);
    mrc_volume_close(&out->target_fd);
}

// ---- What the record tells the program ----------------------------------------

int mrc_replace_mode(const mrc_image_t *rec)
{
    const mrc_output_t *out = mrc_output_of(rec);
    return out ? out->plan : MRC_REPLACE_IN_PLACE;
}

int mrc_replace_cause(const mrc_image_t *rec)
{
    const mrc_output_t *out = mrc_output_of(rec);
    return out && out->plan == MRC_REPLACE_NO_ROOM ? out->room_error : 0;
}

const char *mrc_temp_name(const mrc_image_t *rec, int *dir_fd)
{
    const mrc_output_t *out = mrc_output_of(rec);
    if (!out || !out->temp[0]) return NULL;
    *dir_fd = out->dir_fd;
    return out->temp;
}

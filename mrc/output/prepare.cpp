// The create's steps: the path followed once, the old file opened as a
// plain write would open it, the road chosen, the file beside made with the
// old file's identity and the volume's blocks reserved, so that nothing the
// close needs can be refused after the work. Each step returns a libMRC
// code; the first refusal ends the set-up, and mrc_output_open undoes it
// in one place.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "mrc/mrc_internal.h"
#include "mrc/output/output_parts.h"

// What the steps hold while they run; the descriptors close themselves
// when the set-up ends, unless handed on.
struct mrc_prepare_t {
    const char *path;
    int64_t bytes;
    mrc_output_t *out;
    mrc_path_found_t found = MRC_PATH_FAILED;
    std::string base;  // the name in the directory
    struct stat st;    // what stood at it (found MRC_PATH_FILE)
    mrc_fd_t dir;      // the directory as the path led to it (O_PATH)
    mrc_fd_t file;     // the file the volume is written into
    bool done = false; // the file is ready; no step follows
};

// Records why the set-up refused the output: the errno of the call that
// refused, and where that alone would mislead, what it means here.
static int mrc_prepare_refuse(mrc_output_t *out, int code, int error, const char *why = NULL)
{
    out->error = error;
    out->why = why;
    return code;
}

// The refusal of the call that just failed: descriptors run out, or the
// file cannot be made.
static int mrc_prepare_failed(mrc_output_t *out)
{
    const int error = errno;
    return mrc_prepare_refuse(out, error == EMFILE || error == ENFILE ? MRC_ERESOURCES : MRC_ECREATE, error);
}

static int mrc_prepare_refuse_stream(mrc_output_t *out, mode_t mode)
{
    return mrc_prepare_refuse(out, MRC_ECREATE, ESPIPE, mrc_plan_unseekable(mode));
}

// Where the file system cannot reserve, its free-space figures decide: the
// blocks fd lacks of the volume must be free.
static bool mrc_prepare_room(int fd, int64_t bytes)
{
    struct statvfs vfs;
    struct stat st;
    return fstatvfs(fd, &vfs) != 0 || fstat(fd, &st) != 0 ||
           mrc_plan_room_lacking(&vfs, bytes, (int64_t)st.st_blocks);
}

// What a reservation in fd came to: 0, or the errno of its refusal.
static int mrc_prepare_reserved(int fd, int64_t bytes, int reserved)
{
    if (reserved != MRC_VOLUME_UNRESERVED) return reserved;
    return mrc_prepare_room(fd, bytes) ? 0 : ENOSPC;
}

// The name the path leads to, and the old file standing there opened for
// writing as a plain write would open it, without truncating: every
// refusal of the kernel (append-only, immutable, a running program, a
// read-only mount, a security module) comes now. Never waiting: a FIFO may
// have been swapped in since the look. A device or a descriptor-table
// entry is left to mrc_prepare_in_place.
static int mrc_prepare_find(mrc_prepare_t *p)
{
    mrc_output_t *out = p->out;
    // A file swapped in between the look and the open is looked at again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int dir = -1;
        p->found = mrc_path_resolve(p->path, &dir, &p->base, &p->st);
        if (p->found == MRC_PATH_FAILED) return mrc_prepare_failed(out);
        p->dir.reset(dir);
        if ((p->found == MRC_PATH_NOTHING || (p->found == MRC_PATH_FILE && S_ISREG(p->st.st_mode))) &&
            mrc_plan_over_size_limit(p->bytes))
            return mrc_prepare_refuse(out, MRC_ECREATE, EFBIG, mrc_plan_too_large);
        // The caller's open file, named through its descriptor table.
        if (p->found == MRC_PATH_DESCRIPTOR || p->found == MRC_PATH_NOTHING) return MRC_OK;
        struct stat d;
        if (fstat(p->dir.fd, &d) != 0 || !mrc_path_may_open_planted(&d, &p->st))
            return mrc_prepare_refuse(out, MRC_ECREATE, EACCES);
        if (S_ISFIFO(p->st.st_mode) || S_ISSOCK(p->st.st_mode))
            return mrc_prepare_refuse_stream(out, p->st.st_mode);
        // Devices: nothing to keep; a directory is refused.
        if (!S_ISREG(p->st.st_mode)) return MRC_OK;
        out->target_fd =
            openat(p->dir.fd, p->base.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (out->target_fd < 0 && errno != ELOOP && errno != ENOENT && errno != ENXIO)
            return mrc_prepare_failed(out);
        struct stat now;
        if (out->target_fd >= 0 && fstat(out->target_fd, &now) == 0 && now.st_dev == p->st.st_dev &&
            now.st_ino == p->st.st_ino) {
            const int fl = fcntl(out->target_fd, F_GETFL);
            if (fl < 0 || fcntl(out->target_fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
                return mrc_prepare_failed(out);
            return MRC_OK;
        }
        mrc_volume_close(&out->target_fd);
        p->dir.reset(-1);
    }
    return mrc_prepare_refuse(out, MRC_ECREATE, EAGAIN);
}

// True when the volume is written in place into what the path leads to: a
// device, or a file open in the caller (an entry of a descriptor table).
static bool mrc_prepare_into_found(const mrc_prepare_t *p)
{
    return p->found == MRC_PATH_DESCRIPTOR || (p->found == MRC_PATH_FILE && !S_ISREG(p->st.st_mode));
}

// Opens a device, a pipe or a descriptor-table entry the volume is written
// into in place. The open must not block (a FIFO without a reader would
// hold the set-up with the stop signals held), and the file must seek: the
// sections are placed by offset and the header comes last.
static int mrc_prepare_in_place(mrc_prepare_t *p)
{
    mrc_output_t *out = p->out;
    const bool descriptor = p->found == MRC_PATH_DESCRIPTOR;
    const int flags = descriptor ? 0 : O_NOFOLLOW;
    const int fd =
        openat(p->dir.fd, p->base.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        if (errno == EISDIR && descriptor)
            return mrc_prepare_refuse(out, MRC_ECREATE, EBADF, mrc_plan_closed_descriptor);
        // A socket (never opened through the table), or a pipe or FIFO
        // whose reader has gone.
        struct stat st;
        if (errno == ENXIO && descriptor) {
            const bool seen = fstatat(p->dir.fd, p->base.c_str(), &st, 0) == 0;
            return mrc_prepare_refuse_stream(out, seen ? st.st_mode : S_IFIFO);
        }
        return mrc_prepare_failed(out);
    }
    p->file.reset(fd);
    struct stat st;
    uint64_t device_bytes = 0;
    if (fstat(fd, &st) != 0) return mrc_prepare_failed(out);
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || lseek(fd, 0, SEEK_CUR) < 0)
        return mrc_prepare_refuse_stream(out, st.st_mode);
    if (mrc_plan_own_stream(&st)) return mrc_prepare_refuse(out, MRC_ECREATE, 0, mrc_plan_own_stream_text);
    if (S_ISREG(st.st_mode) && mrc_plan_over_size_limit(p->bytes))
        return mrc_prepare_refuse(out, MRC_ECREATE, EFBIG, mrc_plan_too_large);
    if (S_ISREG(st.st_mode)) {
        const int error = mrc_volume_cut_reserved(fd, p->bytes, &st.st_mtim, mrc_prepare_room(fd, p->bytes));
        if (error) return mrc_prepare_refuse(out, MRC_ECREATE, error);
    } else if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &device_bytes) == 0 &&
               device_bytes < (uint64_t)p->bytes) {
        // Its size is fixed: a volume beyond it would fail at its last sections.
        snprintf(out->why_text, sizeof out->why_text, "the device holds %llu bytes, the volume needs %lld",
                 (unsigned long long)device_bytes, (long long)p->bytes);
        return mrc_prepare_refuse(out, MRC_ECREATE, ENOSPC, out->why_text);
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return mrc_prepare_failed(out);
    p->done = true;
    return MRC_OK;
}

// The output's name and its directory, readable where it may be: its flags
// and its sync need it.
static int mrc_prepare_directory(mrc_prepare_t *p)
{
    mrc_output_t *out = p->out;
    if (p->found != MRC_PATH_NOTHING && mrc_plan_own_stream(&p->st))
        return mrc_prepare_refuse(out, MRC_ECREATE, 0, mrc_plan_own_stream_text);
    memcpy(out->name, p->base.c_str(), p->base.size() + 1);
    out->dir_fd = openat(p->dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out->dir_fd >= 0) {
        out->dir_readable = 1;
        p->dir.reset(-1);
    } else if (errno == EMFILE || errno == ENFILE) {
        return mrc_prepare_failed(out);
    } else {
        out->dir_fd = p->dir.take();
    }
    int dir_flags = 0;
    out->append_only = out->dir_readable && ioctl(out->dir_fd, FS_IOC_GETFLAGS, &dir_flags) == 0 &&
                       (dir_flags & FS_APPEND_FL) != 0;
    return MRC_OK;
}

// A new output in an append-only directory without unnamed files: made at
// its name at once, as a plain write would. Other refusals of the file
// beside a new output stand.
static int mrc_prepare_at_name(mrc_prepare_t *p)
{
    mrc_output_t *out = p->out;
    const int code = mrc_prepare_failed(out);
    if (!out->append_only || code != MRC_ECREATE) return code;
    p->file.reset(openat(out->dir_fd, out->name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    out->plan = MRC_REPLACE_IN_PLACE;
    out->named_now = p->file.fd >= 0;
    if (p->file.fd < 0) return mrc_prepare_failed(out);
    const int error = mrc_prepare_reserved(p->file.fd, p->bytes, mrc_volume_reserve(p->file.fd, p->bytes));
    if (error) {
        // The directory keeps the name; the file stays empty.
        p->file.reset(-1);
        return mrc_prepare_refuse(out, MRC_ECREATE, error);
    }
    p->done = true;
    return MRC_OK;
}

// The file beside the output, with the old file's identity for a rename,
// and the volume's blocks reserved in it (and for a copy in the old file).
// Without the right to write beside the old file, or without room there,
// the plan turns to writing over the old file.
static int mrc_prepare_beside(mrc_prepare_t *p)
{
    mrc_output_t *out = p->out;
    const int target = out->target_fd;
    p->file.reset(mrc_volume_make_beside(out));
    if (p->file.fd < 0) {
        if (target < 0) return mrc_prepare_at_name(p);
        if (errno == EMFILE || errno == ENFILE) return mrc_prepare_failed(out);
        out->plan = MRC_REPLACE_NO_DIR;
        return MRC_OK;
    }
    struct statvfs vfs;
    if (fstatvfs(p->file.fd, &vfs) == 0 &&
        !mrc_output_room(&vfs, p->bytes, target >= 0 ? (int64_t)p->st.st_blocks : -1, out->plan)) {
        mrc_volume_drop_beside(out, &p->file.fd);
        out->plan = MRC_REPLACE_NO_ROOM;
        out->room_error = ENOSPC;
        return MRC_OK;
    }
    if (out->plan == MRC_REPLACE_RENAME) {
        // A file system that cannot store a mode (vfat, some FUSE mounts)
        // gives a new file the one it has for all.
        const bool given = target >= 0 ? mrc_identity_copy(p->file.fd, target, &p->st)
                                       : fchmod(p->file.fd, mrc_identity_created_mode(out)) == 0 ||
                                             errno == EPERM || errno == EOPNOTSUPP;
        if (!given && target < 0) return mrc_prepare_failed(out);
        if (!given) out->plan = MRC_REPLACE_COPY;
    }
    // The room the statistics of free blocks cannot promise (a quota,
    // another writer), taken now; a copy needs it in the old file as well.
    int error = mrc_prepare_reserved(p->file.fd, p->bytes, mrc_volume_reserve(p->file.fd, p->bytes));
    if (!error && out->plan == MRC_REPLACE_COPY)
        error = mrc_prepare_reserved(target, p->bytes, mrc_volume_reserve_old(out, p->bytes));
    if (error) {
        mrc_volume_drop_beside(out, &p->file.fd);
        if (target < 0 || (error != ENOSPC && error != EDQUOT)) return mrc_prepare_refuse(out, MRC_ECREATE, error);
        out->plan = MRC_REPLACE_NO_ROOM;
        out->room_error = error;
    }
    return MRC_OK;
}

// The old file itself becomes the volume's file, cut as a plain write cuts
// it, once it is known to hold the volume. Until the cut a dying process
// gives its blocks back; after it, or a refusal that gave them back, the
// old file holds no reservation of its own.
static int mrc_prepare_over_old(mrc_prepare_t *p)
{
    mrc_output_t *out = p->out;
    const bool room = mrc_prepare_room(out->target_fd, p->bytes);
    const int error = mrc_volume_cut_reserved(out->target_fd, p->bytes, mrc_volume_hold_old(out), room);
    mrc_volume_end_reservation(out, false);
    if (error) return mrc_prepare_refuse(out, MRC_ECREATE, error);
    p->file.reset(out->target_fd);
    out->target_fd = -1;
    return MRC_OK;
}

// The descriptor the close names the volume written beside through, taken now.
static int mrc_prepare_name_later(mrc_prepare_t *p)
{
    p->out->volume_fd = fcntl(p->file.fd, F_DUPFD_CLOEXEC, 0);
    return p->out->volume_fd < 0 ? mrc_prepare_failed(p->out) : MRC_OK;
}

static int mrc_prepare_steps(mrc_prepare_t *p)
{
    int code = mrc_prepare_find(p);
    if (code != MRC_OK) return code;
    if (mrc_prepare_into_found(p)) return mrc_prepare_in_place(p);
    if ((code = mrc_prepare_directory(p)) != MRC_OK) return code;
    const mrc_output_facts_t facts = mrc_plan_facts(p->out, p->out->target_fd, &p->st);
    p->out->plan = mrc_output_choose(&facts);
    if ((code = mrc_prepare_beside(p)) != MRC_OK || p->done) return code;
    if (p->out->plan == MRC_REPLACE_NO_DIR || p->out->plan == MRC_REPLACE_NO_ROOM) return mrc_prepare_over_old(p);
    return mrc_prepare_name_later(p);
}

// Decides how the volume of `bytes` reaches path, and opens the file it is
// written into (*fd_out), its blocks reserved. Returns 0, or the libMRC code
// of the refusal, with its reason in out->error and out->why; the caller
// releases the record.
static int mrc_output_prepare(const char *path, int64_t bytes, mrc_output_t *out, int *fd_out)
{
    mrc_volume_reset(out);
    mrc_prepare_t p;
    p.path = path;
    p.bytes = bytes;
    p.out = out;
    const int code = mrc_prepare_steps(&p);
    *fd_out = code == MRC_OK ? p.file.take() : -1;
    return code;
}

FILE *mrc_output_open(const char *path, int64_t bytes, mrc_output_t *out)
{
    int fd = -1;
    const int prepared = mrc_output_prepare(path, bytes, out, &fd);
    FILE *fp = prepared == MRC_OK ? fdopen(fd, "wb") : NULL;
    if (fp) return fp;
    const int error = prepared != MRC_OK ? out->error : errno;
    if (fd >= 0) close(fd);
    mrc_output_release(out);
    mrc_set_errno(prepared != MRC_OK ? prepared : MRC_ECREATE);
    // The reason the user can act on: the system's, with what it means here.
    if (prepared != MRC_OK && out->why && error)
        mrc_set_errdetailf("%s: %s (%s)", path, out->why, strerror(error));
    else if (prepared != MRC_OK && out->why)
        mrc_set_errdetailf("%s: %s", path, out->why);
    else
        mrc_set_errdetail(path, error);
    return NULL;
}

// The output road: how a created volume replaces what stands at its name.
// The rest of libMRC meets it only here (mrc_create and mrc_close); how it
// works and why is told in DESIGN.md beside this header. Not part of
// mrc/mrc.h.
#ifndef KYVANE_MRC_OUTPUT_OUTPUT_H
#define KYVANE_MRC_OUTPUT_OUTPUT_H

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

// How a created volume replaces what stands at its name. Every descriptor
// the close needs is taken at the create.
struct mrc_output_t {
    int plan;          // an mrc_replace_t
    int dir_fd;        // directory of the name, while written beside it
    int dir_readable;  // dir_fd is open for reading (it can be synced), not O_PATH
    int target_fd;     // the file the name led to at the create, open for writing, or -1
    int volume_fd;     // the volume's file, for naming it once its stream is closed
    int tmpfile;       // 1: written beside as an unnamed file
    int append_only;   // the directory keeps every name linked into it
    int named_now;     // the volume got its name (the directory must reach the disk)
    char name[NAME_MAX + 1];  // the name in dir_fd
    char temp[NAME_MAX + 1];  // hidden name while written beside under one
    int error;         // errno of the call that refused the set-up, or 0
    const char *why;   // what that refusal means where errno alone would mislead, or NULL
    char why_text[160];  // a why made for this refusal (why points here)
    int room_error;    // ENOSPC or EDQUOT: why the volume is written over the old file
    int reserved;      // blocks past the old file's end were reserved for its copy
    struct timespec target_mtime;  // the old file's modification time before that
};

// Sets out up for a volume of `bytes` at path and opens the stream it is
// written through. NULL when refused, with the libMRC code and its reason
// (the path, what the refusal means, the system's word) stored, and
// nothing of the volume left.
FILE *mrc_output_open(const char *path, int64_t bytes, mrc_output_t *out);
// Puts the complete volume in place after its header was written (failed:
// NULL, or what of the last writes failed, e.g. "its header could not be
// written") and closes fp. Returns a libMRC code; mrc_close_detail() then
// says what failed.
int mrc_output_finish(mrc_output_t *out, FILE *fp, const char *failed);
// Drops a volume that will not be finished: nothing of it stays, and the old
// file gets back the blocks reserved in it.
void mrc_output_release(mrc_output_t *out);

// ---- The rules of the road's choice ---------------------------------------

// What decides between renaming over an existing output and copying into it.
struct mrc_output_facts_t {
    int exists;           // a regular file stands at the name
    int64_t links;        // its link count
    int other_mount;      // it is mounted over the name (a bind mount)
    int sticky_other;     // a sticky directory lets the user write it but not remove it
    int append_only_dir;  // the directory keeps every name linked into it
};
int mrc_output_choose(const mrc_output_facts_t *facts);
// 1 when the file system's free space takes the volume beside the output
// (held_blocks512: the old file's st_blocks, -1 for a new output), 0 when
// only in the old file's place.
struct statvfs;
int mrc_output_room(const struct statvfs *vfs, int64_t bytes, int64_t held_blocks512, int plan);

#endif

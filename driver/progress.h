// The writer's report after each flush: the progress line and the warning
// that memory runs short.
//
// One flush can run for most of a long job (it keeps taking the slots the
// workers finish), so the line is also redrawn after every run of sections
// the flush writes. Both go through the console (driver/console.h).
#ifndef KYVANE_DRIVER_PROGRESS_H
#define KYVANE_DRIVER_PROGRESS_H

#include <stdint.h>

struct progress_line_t {
    int drawn;            // the line is shown at all (verbosity 1 or 3)
    int nz;               // slices of the volume
    int left;             // slices not yet written
    int shown;            // left when the line was last drawn, -1 before
    int warned;           // the memory warning was printed
    uint64_t total;       // the machine's usable RAM in bytes
    double total_value;   // the same in readable units
    char total_unit[8];
};

// A line for a volume of nz slices, none written yet; takes the machine's
// usable RAM once.
void progress_start(progress_line_t *p, int nz, int drawn);

// The run-end hook of a flush (arg: progress_line_t*): sections more are
// written, the line is redrawn.
void progress_after_run(void *arg, int sections);

// After a flush that leaves left slices: the line redrawn if it changed,
// and the memory warning once resident memory nears the machine's RAM.
void progress_after_flush(progress_line_t *p, int left);

// Every slice written: the last line stays, ended with a newline.
void progress_end(progress_line_t *p);

#endif

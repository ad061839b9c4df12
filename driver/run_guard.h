// Protection of the run against its environment: closed standard
// descriptors, broken pipes, file-size limits and stop signals.
#ifndef KYVANE_DRIVER_RUN_GUARD_H
#define KYVANE_DRIVER_RUN_GUARD_H

// Holds each of the descriptors 0, 1 and 2 that is closed with a path-only
// descriptor of the root directory, so that no file opened later takes a
// standard stream's number, input and output through it fail as on the
// closed stream, and /dev/stdout and its kin lead to no file. Called first
// in main. Returns 0, or -1 when a descriptor could not be filled.
int guard_standard_streams(void);

// Ignores SIGPIPE and SIGXFSZ (a write then fails with an error the run
// reports) and makes every other signal whose default action ends the
// process undo the unfinished output first (mrc_drop_unfinished: its hidden
// file removed, what was reserved in the old output given back) before the
// process ends by that signal. A signal that the parent set to be ignored
// stays ignored.
void guard_signals(void);

// Holds back (hold 1) or lets through (hold 0) the stop signals, so that
// the output's hidden file and its record in the guard (mrc_guard_output)
// come into being together.
void guard_hold_signals(int hold);

#endif

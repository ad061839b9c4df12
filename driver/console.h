// The progress line shares the screen with the messages of the run.
//
// The line is drawn on standard output again and again over itself, each
// time ending with a carriage return; errors go to standard error. On a
// terminal, or in a log that takes both streams, a message printed while the
// line is open would land on it. Whoever prints during the run therefore
// prints through the helpers below, which end an open line first; one lock
// guards the state, so a message and a redraw never interleave.
#ifndef KYVANE_DRIVER_CONSOLE_H
#define KYVANE_DRIVER_CONSOLE_H

#include <cstdio>

// Draws text (one whole progress line, ending with '\r') and flushes it;
// the line is open until a newline ends it.
void console_progress(const char *text);

// Prints a message on stream (stdout or stderr) after ending an open
// progress line; the text must end with a newline of its own.
void console_printf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

// As console_printf, but the message always starts after a line break of its
// own: the one that ended an open line, else a newline printed first.
void console_printf_apart(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

// mrc_perror(path) after ending an open progress line.
void console_perror(const char *path);

// Ends an open progress line.
void console_end_line(void);

#endif

// The progress line shares the screen with the messages of the run.
//
// The line is drawn on standard output again and again over itself, each
// time ending with a carriage return; errors go to standard error. On a
// terminal, or in a log that takes both streams, a message printed while the
// line is open would land on it. Whoever prints during the run therefore
// takes the console first, which ends an open line; one lock guards the
// state, so a message and a redraw never interleave.
#ifndef KYVANE_DRIVER_CONSOLE_H
#define KYVANE_DRIVER_CONSOLE_H

// Draws text (one whole progress line, ending with '\r') and flushes it;
// the line is open until a newline ends it.
void console_progress(const char *text);

// Takes the console for a message: an open progress line is ended with a
// newline first. Lets go with console_release; nothing else may wait for
// another thread in between.
// Returns 1 when it ended an open line, else 0.
int console_take(void);
void console_release(void);

// While the console is taken: the text just printed on standard output
// ended with a newline of its own, so the line is no longer open.
void console_line_ended(void);

// Ends an open progress line (a taken and released console).
void console_end_line(void);

#endif

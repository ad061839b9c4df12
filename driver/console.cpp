#include "driver/console.h"

#include <cstdio>

// Guarded by standard output's lock.
static int line_open;

void console_progress(const char *text)
{
    flockfile(stdout);
    std::fputs(text, stdout);
    std::fflush(stdout);
    line_open = 1;
    funlockfile(stdout);
}

int console_take(void)
{
    flockfile(stdout);
    const int ended = line_open;
    if (line_open) {
        std::fputc('\n', stdout);
        line_open = 0;
    }
    // What standard error prints next must come after all of it.
    std::fflush(stdout);
    return ended;
}

void console_release(void)
{
    std::fflush(stdout);
    funlockfile(stdout);
}

void console_line_ended(void)
{
    line_open = 0;
}

void console_end_line(void)
{
    console_take();
    console_release();
}

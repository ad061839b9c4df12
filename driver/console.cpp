#include "driver/console.h"

#include <pthread.h>

#include <cstdarg>

#include "mrc/mrc.h"

// Held around every print of the progress line and of a message during the
// run; nothing else is taken while it is held.
static pthread_mutex_t console_mutex = PTHREAD_MUTEX_INITIALIZER;
static int line_open; // guarded by console_mutex

void console_progress(const char *text)
{
    pthread_mutex_lock(&console_mutex);
    std::fputs(text, stdout);
    std::fflush(stdout);
    line_open = 1;
    pthread_mutex_unlock(&console_mutex);
}

// Takes the console and ends an open line; returns 1 when it ended one.
static int console_take(void)
{
    pthread_mutex_lock(&console_mutex);
    const int ended = line_open;
    if (line_open) {
        std::fputc('\n', stdout);
        line_open = 0;
    }
    // What standard error prints next must come after all of it.
    std::fflush(stdout);
    return ended;
}

static void console_release(void)
{
    std::fflush(stdout);
    pthread_mutex_unlock(&console_mutex);
}

void console_printf(FILE *stream, const char *format, ...)
{
    console_take();
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    console_release();
}

void console_printf_apart(FILE *stream, const char *format, ...)
{
    if (!console_take())
        std::fputc('\n', stream);
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    console_release();
}

void console_perror(const char *path)
{
    console_take();
    mrc_perror(path);
    console_release();
}

void console_end_line(void)
{
    console_take();
    console_release();
}

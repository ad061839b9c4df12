/*
 * Keeps the writer's progress line: progress_start records the slice count and usable RAM,
 * progress_after_run and progress_after_flush lower the count of slices left and redraw, and
 * progress_end closes the line. The shown field remembers the count on screen, so a flush that
 * changed nothing skips a redraw.
 */
#include "driver/progress.h"

#include <cstdio>

#include "driver/console.h"
#include "driver/report.h"
#include "host/memory_figures.h"

static void draw(progress_line_t *p, uint64_t rss)
{
    char rss_unit[8];
    const double rss_value = format_byte_size(rss, rss_unit);
    // Percent done from slices left: with nz 200 and left 50, 100 - 50*100/200 gives 75.0.
    const float done = 100.0f - (float)p->left * 100.0f / (float)p->nz;
    char text[128];
    // Eight trailing spaces cover what a longer earlier line left, and the carriage return lets
    // the next draw overwrite it.
    std::snprintf(text, sizeof text, "%.1f%% completed (RAM usage: %.1f%s/%.1f%s).%8s\r", (double)done,
                  rss_value, rss_unit, p->total_value, p->total_unit, "");
    console_progress(text);
    p->shown = p->left;
}

void progress_start(progress_line_t *p, int nz, int drawn)
{
    p->drawn = drawn;
    p->nz = nz;
    p->left = nz;
    // -1 matches no slice count, so the first flush draws whenever drawn is set.
    p->shown = -1;
    p->warned = 0;
    p->total = sysinfo_usable_ram();
    p->total_value = format_byte_size(p->total, p->total_unit);
}

void progress_after_run(void *arg, int sections)
{
    progress_line_t *p = static_cast<progress_line_t *>(arg);
    p->left -= sections;
    draw(p, sysinfo_resident_bytes());
}

void progress_after_flush(progress_line_t *p, int left)
{
    const uint64_t rss = sysinfo_resident_bytes();
    p->left = left;
    if (p->drawn && p->shown != left)
        draw(p, rss);
    if (reaches_ninety_percent(p->total, rss) && !p->warned) {
        p->warned = 1;
        // Its own newline keeps it off the progress line, where no
        // message has ended that line yet.
        console_printf_apart(stdout,
                             "Warning: Very high memory allocation (this may degrade performance).\n"
                             "It is wise to cancel the reconstruction and then:\n%s",
                             memory_tips_text);
    }
}

void progress_end(progress_line_t *p)
{
    if (p->drawn)
        console_end_line();
}

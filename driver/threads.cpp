/*
 * Runs one reconstruction as a team of threads: a reader fills the input cache, a writer flushes
 * the output cache (and, when resuming, reloads the old volume into it), and T workers move items
 * from ready input slots to free output slots through process_fn. threads_prepare allocates the
 * records and locks and picks the routines, threads_run starts the reader, the writer and then the
 * workers and joins them all, and threads_release undoes prepare. The shared stop flag ends every
 * loop; the writer sets it on each way out and the reader after a failed read. wait4read and
 * wait4write record why workers sleep, so the reader or the writer broadcasts only when its own
 * side was the blocker.
 */
#include "driver/threads.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "driver/config.h"
#include "driver/console.h"
#include "driver/image_records.h"
#include "driver/process.h"
#include "driver/progress.h"
#include "host/vector_ext.h"
#include "kernels/wall_time.h"

// The lane count of the configured vector extension; 1 selects the scalar routines, and 4 or 8
// select the matching correlation printer.
static int run_lanes(void)
{
    return vector_lanes(config.vector_ext);
}

static int verbose5(void)
{
    // Only verbosity exactly 5 prints the trace lines; 4 and 6 print none of them.
    return config.verbosity == 5;
}

static void sleep_period(const struct timespec *period)
{
    nanosleep(period, NULL);
}

// stop is read under state_mutex because the reader and the writer write it under that lock.
static int stop_requested(shared_state_t *s)
{
    pthread_mutex_lock(&s->state_mutex);
    const int stop = s->stop;
    pthread_mutex_unlock(&s->state_mutex);
    return stop;
}

static void broadcast_wake(shared_state_t *s)
{
    pthread_mutex_lock(&s->sleep_mutex);
    pthread_cond_broadcast(&s->wake_cond);
    pthread_mutex_unlock(&s->sleep_mutex);
}

void *worker_thread(void *arg)
{
    worker_t *w = static_cast<worker_t *>(arg);
    shared_state_t *s = w->shared;
    // Rows per slot; each finished item adds this many to hits.
    const int lanes = mrc_cache_step(s->input);
    w->real_s = wall_time_seconds();
    if (verbose5())
        std::printf("Worker %d is running now.\n", w->index);

    for (;;) {
        // An unlocked first look; the counts may already be stale, so the locked recheck below
        // decides whether the worker sleeps.
        int ready = mrc_cache_count(s->input, 1);
        int free_slots = mrc_cache_count(s->output, 0);
        // A run that failed takes no new items.
        if (ready > 0 && free_slots > 0 && !stop_requested(s)) {
            // -1 takes any ready slot; another worker may have taken the last one since the count,
            // so a failure just starts a new pass.
            const int r = mrc_cache_acquire(s->input, -1);
            if (r < 0)
                continue;
            w->current = mrc_cache_get_row(s->input, r);
            // A resumed item must land in the slot that holds the resumed
            // slices of its own rows.
            const int ws = s->resumed ? mrc_cache_acquire(s->output, w->current)
                                      : mrc_cache_acquire(s->output, -1);
            // Without a write slot the read slot goes back, so this or another worker can take it
            // on a later pass.
            if (ws < 0) {
                mrc_cache_putback(s->input, r);
                continue;
            }
            mrc_cache_set_row(s->output, ws, w->current);
            // The read slot is released whether or not the item failed; the input is used up
            // either way.
            s->process_fn(w, r, ws);
            mrc_cache_release(s->input, r);
            if (w->failed) {
                // Nothing of the failed item may reach the volume.
                mrc_cache_putback(s->output, ws);
                break;
            }
            mrc_cache_release(s->output, ws);
            // With 4 lanes and current 40, hits grows by 4 and the trace shows [40, 43].
            w->hits += lanes;
            if (verbose5())
                std::printf("Worker %d processed sinograms [%d, %d].\n", w->index, w->current,
                            w->current + lanes - 1);
            continue;
        }

        pthread_mutex_lock(&s->state_mutex);
        if (s->stop) {
            pthread_mutex_unlock(&s->state_mutex);
            break;
        }
        // The old flags show whether other workers may be asleep on them.
        const int old_read = s->wait4read;
        const int old_write = s->wait4write;
        ready = mrc_cache_count(s->input, 1);
        free_slots = mrc_cache_count(s->output, 0);
        // Both flags can be 1 at once; the reader and the writer each wake only when the other's
        // flag is clear.
        s->wait4read = ready > 0 ? 0 : 1;
        s->wait4write = free_slots > 0 ? 0 : 1;
        if (ready > 0 && free_slots > 0) {
            if (verbose5())
                std::printf("Worker %d was wrong.\n", w->index);
            // Overwriting a set flag with 0 would hide sleepers from the reader and the writer, so
            // this worker wakes them itself.
            if (old_read || old_write) {
                if (verbose5())
                    std::printf("Worker %d waking up workers.\n", w->index);
                broadcast_wake(s);
            }
            pthread_mutex_unlock(&s->state_mutex);
            continue;
        }
        if (verbose5())
            std::printf("Worker %d going to sleep (wait4read=%d, wait4write=%d).\n", w->index,
                        s->wait4read, s->wait4write);
        // sleep_mutex is taken before state_mutex is let go, so a waker that
        // has seen the flags cannot broadcast before this worker waits.
        pthread_mutex_lock(&s->sleep_mutex);
        pthread_mutex_unlock(&s->state_mutex);
        const double t0 = wall_time_seconds();
        // A spurious return only costs one more pass, since the loop counts the slots again.
        pthread_cond_wait(&s->wake_cond, &s->sleep_mutex);
        w->io_wait_s += wall_time_seconds() - t0;
        pthread_mutex_unlock(&s->sleep_mutex);
    }

    if (config.verbosity >= 3) {
        // A failed run may leave the progress line open.
        console_printf(stdout, "Worker %d dying with %d hits.\n", w->index, w->hits);
    }
    w->real_s = wall_time_seconds() - w->real_s;
    // Elapsed time not spent reconstructing, weighting or waiting; e.g. real 10 s, recon 6, weight
    // 1, wait 2 leaves 1 s.
    w->other_s = w->real_s - w->recon_s - w->weight_s - w->io_wait_s;
    pthread_exit(NULL);
}

void *reader_thread(void *arg)
{
    io_thread_t *t = static_cast<io_thread_t *>(arg);
    shared_state_t *s = t->shared;
    mrc_image_t *input = s->input;
    const int lanes = mrc_cache_step(input);
    // First row of the next fill, advanced by the rows each fill returns.
    int next = 0;

    if (verbose5())
        std::printf("Reader: I wake up every %ld sec. %ld nsec.\n", (long)t->period.tv_sec,
                    (long)t->period.tv_nsec);
    for (;;) {
        if (stop_requested(s))
            break;
        // Slots counted with flag 0 are those a fill can load; none means every slot still waits
        // for a worker, so the reader sleeps one period.
        const int owed = mrc_cache_count(input, 0);
        if (owed <= 0) {
            sleep_period(&t->period);
            continue;
        }
        if (verbose5())
            std::printf("Reader going to read %d/%d sinograms.\n", owed * lanes, config.read_block);
        const double t0 = wall_time_seconds();
        // Failure is seen through mrc_errno, not through n.
        const int n = mrc_cache_fill_rows(input, next);
        t->read_s += wall_time_seconds() - t0;
        if (mrc_errno() != 0) {
            console_perror(input->path);
            t->error = 1;
            break;
        }
        if (verbose5())
            std::printf("Reader: read buffer refuelled [%d, %d] (%d).\n", next, next + n - 1, n);
        next += n;

        pthread_mutex_lock(&s->state_mutex);
        // wait4read is cleared even without a broadcast, so the writer's next step, seeing only
        // wait4write, does the wake.
        if (s->wait4read) {
            if (verbose5())
                std::printf("Reader: there are workers waiting for read.\n");
            if (!s->wait4write) {
                if (verbose5())
                    std::printf("Reader: waking up workers.\n");
                broadcast_wake(s);
            }
            s->wait4read = 0;
        }
        pthread_mutex_unlock(&s->state_mutex);

        // ny is the total row count; the reader ends here while the workers and the writer carry
        // on.
        if (next >= input->ny) {
            if (verbose5())
                std::printf("Reader: dataset read from disk.\n");
            break;
        }
        sleep_period(&t->period);
    }

    // A failed read ends the run; the writer sees stop and wakes the workers.
    if (t->error) {
        pthread_mutex_lock(&s->state_mutex);
        s->stop = 1;
        pthread_mutex_unlock(&s->state_mutex);
    }
    pthread_exit(NULL);
}

// Wakes sleeping workers once the writer has made room, unless they also
// wait for the reader, whose next fill will wake them.
static void writer_wake_step(shared_state_t *s)
{
    pthread_mutex_lock(&s->state_mutex);
    if (s->wait4write) {
        if (verbose5())
            std::printf("Writer: there are workers waiting for write.\n");
        if (!s->wait4read) {
            if (verbose5())
                std::printf("Writer: waking up workers.\n");
            broadcast_wake(s);
        }
        s->wait4write = 0;
    }
    pthread_mutex_unlock(&s->state_mutex);
}

// Loads the next sections of the resumed volume into the written slots;
// returns the sections loaded, or -1 after a failure (message printed).
static int writer_reload(io_thread_t *t, int first)
{
    shared_state_t *s = t->shared;
    const double t0 = wall_time_seconds();
    // Returns how many sections were loaded, starting at section first.
    const int m = mrc_cache_fill_sections(s->resumed, first);
    t->read_s += wall_time_seconds() - t0;
    if (mrc_errno() != 0) {
        console_perror(s->resumed->path);
        t->error = 1;
        return -1;
    }
    return m;
}

void *writer_thread(void *arg)
{
    io_thread_t *t = static_cast<io_thread_t *>(arg);
    shared_state_t *s = t->shared;
    mrc_image_t *output = s->output;
    const int lanes = mrc_cache_step(output);
    const int nz = output->nz;
    // Slices not yet flushed; the run is complete when this reaches 0.
    int left = nz;
    int resume_pos = 0;

    if (verbose5())
        std::printf("Writer: I wake up every %ld sec. %ld nsec.\n", (long)t->period.tv_sec,
                    (long)t->period.tv_nsec);
    progress_line_t line;
    // The line is drawn only at verbosity 1 or 3.
    progress_start(&line, nz, config.verbosity == 1 || config.verbosity == 3);

    if (s->resumed) {
        // The first sections are loaded before any flush, so workers acquiring a slot by their row
        // find the resumed slices already there.
        const int n = writer_reload(t, 0);
        if (n < 0)
            goto end;
        if (verbose5())
            std::printf("Writer: write buffer initialized [0, %d] (%d).\n", n - 1, n);
        writer_wake_step(s);
        resume_pos = n;
    }

    for (;;) {
        if (stop_requested(s))
            goto end;
        const int pending = mrc_cache_count(output, 1);
        if (pending <= 0) {
            sleep_period(&t->period);
            continue;
        }
        if (verbose5())
            std::printf("Writer going to write %d/%d slices.\n", pending * lanes, config.write_block);
        const double t0 = wall_time_seconds();
        // The flush gets the progress callback only when the line was drawn.
        const int n = line.drawn ? mrc_cache_flush(output, progress_after_run, &line)
                                 : mrc_cache_flush(output);
        t->write_s += wall_time_seconds() - t0;
        if (mrc_errno() != 0) {
            console_perror(output->path);
            t->error = 1;
            goto end;
        }
        left -= n;
        if (verbose5())
            std::printf("Writer: %d slices written, %d slices left.\n", n, left);

        progress_after_flush(&line, left);
        if (left <= 0) {
            if (verbose5())
                std::printf("Writer: volume written to disk.\n");
            progress_end(&line);
            goto end;
        }
        // Near the end a long period would only delay the last slices.
        if (left <= 48) {
            // tv_sec halves on each pass, e.g. 4 s, 2, 1, 0; tv_nsec stays, so the period shrinks
            // to its nanosecond part.
            t->period.tv_sec /= 2;
            if (verbose5())
                std::printf("Trigger activated (%ld sec. %ld nsec.).\n", (long)t->period.tv_sec,
                            (long)t->period.tv_nsec);
        }
        // Each flush frees slots; the next resumed sections are loaded into them, and resume_pos
        // marks where the next load starts.
        if (s->resumed && resume_pos < nz) {
            if (verbose5())
                std::printf("Writer going to resume %d/%d slices.\n", n, config.write_block);
            const int m = writer_reload(t, resume_pos);
            if (m < 0)
                goto end;
            if (verbose5())
                std::printf("Writer: write buffer resumed [%d, %d] (%d).\n", resume_pos,
                            resume_pos + m - 1, m);
            resume_pos += m;
        }
        // The wake comes after the reload, so woken workers find the resumed data in place.
        writer_wake_step(s);
        sleep_period(&t->period);
    }

end:
    // Every way out ends the run and wakes every sleeping worker.
    pthread_mutex_lock(&s->state_mutex);
    s->stop = 1;
    // Taken in the header's lock order; a worker between its flag check and its wait still holds
    // sleep_mutex, so this broadcast cannot slip in before it waits.
    pthread_mutex_lock(&s->sleep_mutex);
    pthread_mutex_unlock(&s->state_mutex);
    pthread_cond_broadcast(&s->wake_cond);
    pthread_mutex_unlock(&s->sleep_mutex);
    pthread_exit(NULL);
}

// The three locks of the shared state, all or none: 0, or -1 with those
// already made destroyed again.
static int init_locks(shared_state_t *s)
{
    if (pthread_mutex_init(&s->state_mutex, NULL) != 0)
        return -1;
    if (pthread_mutex_init(&s->sleep_mutex, NULL) != 0)
        goto no_sleep_mutex;
    if (pthread_cond_init(&s->wake_cond, NULL) != 0)
        goto no_wake_cond;
    return 0;

no_wake_cond:
    pthread_mutex_destroy(&s->sleep_mutex);
no_sleep_mutex:
    pthread_mutex_destroy(&s->state_mutex);
    return -1;
}

// handles holds T + 2 entries: workers at 0..T-1, the reader at T, the writer at T + 1.
int threads_prepare(thread_team_t *team, mrc_image_t *images)
{
    const int T = config.threads;
    const int lanes = run_lanes();
    shared_state_t *s = &team->shared;
    team->threads = T;
    team->workers = static_cast<worker_t *>(std::calloc((size_t)T, sizeof(worker_t)));
    team->handles = static_cast<pthread_t *>(std::calloc((size_t)T + 2, sizeof(pthread_t)));
    if (!team->workers || !team->handles) {
        console_printf(stderr, "No memory for threads.\n");
        goto fail;
    }
    if (init_locks(s) != 0) {
        console_printf(stderr, "Mutexes/condition variables could not be initialized.\n");
        goto fail;
    }

    s->input = &images[IMAGE_SERIES];
    s->output = &images[IMAGE_OUTPUT];
    // A resumed volume takes part only when a resume name is configured.
    s->resumed = config.resume_name ? &images[IMAGE_RESUMED] : NULL;
    s->stop = 0;
    s->failed = 0;
    s->wait4read = 0;
    s->wait4write = 0;
    // Method 1 is WBP, which prints no correlation; any other method is SIRT, whose printer
    // follows the lanes: 8, 4, else x1.
    if (config.method == 1) {
        s->process_fn = lanes == 1 ? wbp_process_scalar : wbp_process_vector;
        s->print_correlation_fn = NULL;
    } else {
        s->process_fn = lanes == 1 ? sirt_process_scalar : sirt_process_vector;
        s->print_correlation_fn = lanes == 8   ? print_correlation_x8
                                  : lanes == 4 ? print_correlation_x4
                                               : print_correlation_x1;
    }

    for (io_thread_t *t : {&team->reader, &team->writer}) {
        t->shared = s;
        t->error = 0;
        // A zero period makes nanosleep return at once, so the loops spin until a period is set.
        t->period.tv_sec = 0;
        t->period.tv_nsec = 0;
        t->read_s = 0.0;
        t->write_s = 0.0;
    }
    return 0;

// free of NULL does nothing, so this path serves a failure of either allocation or of the locks.
fail:
    std::free(team->workers);
    std::free(team->handles);
    team->workers = NULL;
    team->handles = NULL;
    return -1;
}

// What failed, then the reason pthread_create gave (it returns the error,
// errno is not set). EAGAIN stands for any limit on threads or on the memory
// of their stacks.
static void print_start_failure(const char *what, int error)
{
    if (error == EAGAIN)
        console_printf(stderr,
                       "%s\nThe system lets this process start no more threads (%s): a limit on "
                       "threads or memory is reached; -t sets fewer threads.\n",
                       what, std::strerror(error));
    else
        console_printf(stderr, "%s\n%s.\n", what, std::strerror(error));
}

int threads_run(thread_team_t *team, mrc_image_t *images)
{
    const int T = team->threads;
    const int lanes = run_lanes();

    // The writer is started only after the reader started; ew stays 0 then, so the message reports
    // the reader's error.
    const int er = pthread_create(&team->handles[T], NULL, reader_thread, &team->reader);
    const int ew = er != 0 ? 0 : pthread_create(&team->handles[T + 1], NULL, writer_thread, &team->writer);
    if (er != 0 || ew != 0) {
        print_start_failure("Creation of I/O threads failed!", er != 0 ? er : ew);
        return -1;
    }
    if (verbose5())
        std::printf("I/O threads up and running.\n");

    for (int i = 0; i < T; i++) {
        worker_t *w = &team->workers[i];
        w->shared = &team->shared;
        w->index = i;
        w->hits = 0;
        w->current = 0;
        w->failed = 0;
        w->recon_s = w->weight_s = w->io_wait_s = w->other_s = w->real_s = 0.0;
        // Each worker gets its own image records by index and plane i of the shared slice store,
        // so no two workers write the same plane.
        w->slice_view = &images[image_slice_view(i)];
        mrc_plane_view(&images[IMAGE_SLICE_STORE], w->slice_view, i, 1);
        w->sino_view = &images[image_sino_view(T, i)];
        // The lane store exists only for vector runs; scalar workers have no lane view.
        if (lanes > 1) {
            w->lane_view = &images[image_lane_view(T, i)];
            mrc_plane_view(&images[IMAGE_LANE_STORE], w->lane_view, i, 1);
        } else {
            w->lane_view = NULL;
        }
        const int started = pthread_create(&team->handles[i], NULL, worker_thread, w);
        if (started != 0) {
            char what[48];
            std::snprintf(what, sizeof what, "Worker %d creation failed!", i);
            print_start_failure(what, started);
            return -1;
        }
        if (verbose5())
            std::printf("Worker %d is born.\n", i);
    }

    for (int i = 0; i < T + 2; i++)
        pthread_join(team->handles[i], NULL);
    // Any thread's failure makes the run return 1, even after every slice was written.
    return (team->reader.error || team->writer.error || team->shared.failed) ? 1 : 0;
}

void threads_release(thread_team_t *team)
{
    // The locks are destroyed only after threads_run has joined every thread that could still hold
    // them.
    pthread_mutex_destroy(&team->shared.state_mutex);
    pthread_mutex_destroy(&team->shared.sleep_mutex);
    pthread_cond_destroy(&team->shared.wake_cond);
    std::free(team->workers);
    std::free(team->handles);
    team->workers = NULL;
    team->handles = NULL;
}

// The reader's and writer's polling periods, scaled to the time of one work
// item on this machine.
#ifndef KYVANE_DRIVER_CALIBRATE_H
#define KYVANE_DRIVER_CALIBRATE_H

#include <time.h>

#include "driver/threads.h"

// Sets the reader's and writer's periods from the time of one work item on
// zeroed data, estimated on the main thread with worker 0's stores from a
// few of the slice's kernel rows (a millisecond or so, whatever the job).
void calibrate_io_periods(thread_team_t *team, mrc_image_t *images);

// Period p seconds as whole seconds and nanoseconds, both truncated.
struct timespec period_from_seconds(double p);

#endif

#include "timing.h"

double timing(zclock_t *clock, int reset, time_t *nowp)
{
    /* Monotonic, so that setting the system clock does not skew the rate. */
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    double now = (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
    if (nowp)
        *nowp = (time_t)ts.tv_sec;
    if (reset) {
        clock->start = now;
        return now;
    }
    return now - clock->start;
}

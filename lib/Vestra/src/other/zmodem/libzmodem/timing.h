/* Elapsed-time clock of one transfer. */
#ifndef ZMODEM_TIMING_H
#define ZMODEM_TIMING_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    double start;
} zclock_t;

/* Resetting returns the current time and restarts the clock; otherwise the
 * seconds since the last reset. nowp (may be null) gets the current time in
 * whole seconds. */
double timing(zclock_t *clock, int reset, time_t *nowp);

#ifdef __cplusplus
}
#endif

#endif

/* Preloaded (LD_PRELOAD) into vaduzided where it runs in tests and in the run
 * command: clock_settime records the seconds it was given, one line each, in
 * $ULVO_CLOCK_SHIM_LOG and succeeds, or fails with the errno number in
 * $ULVO_CLOCK_SHIM_ERRNO. The machine's clock is never set. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int clock_settime(clockid_t clock, const struct timespec* ts)
{
    (void)clock;
    const char* error = getenv("ULVO_CLOCK_SHIM_ERRNO");
    if (error && atoi(error) != 0) {
        errno = atoi(error);
        return -1;
    }
    const char* path = getenv("ULVO_CLOCK_SHIM_LOG");
    if (path) {
        FILE* out = fopen(path, "a");
        if (out) {
            fprintf(out, "%lld\n", (long long)ts->tv_sec);
            fclose(out);
        }
    }
    return 0;
}

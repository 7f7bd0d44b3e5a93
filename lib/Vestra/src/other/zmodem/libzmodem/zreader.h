/* Buffered reads from the line with time limits. */
#ifndef ZMODEM_ZREADER_H
#define ZMODEM_ZREADER_H

#include <signal.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZREADER_BUFSIZE 16384

typedef struct {
    unsigned char *next;   /* next buffered byte */
    int left;              /* bytes left in the buffer */
    int readnum;           /* bytes asked of one read */
    int fd;                /* the line */
    int no_timeout;        /* wait without limit */
    const volatile sig_atomic_t *stop; /* nonzero: waits end at once (may be NULL) */
    unsigned char buf[ZREADER_BUFSIZE];
} zreader_t;

void zreader_init(zreader_t *r, int fd, int readnum, int no_timeout);

/* The next byte, or TIMEOUT (-2) when none came within timeout tenths of a
 * second (whole seconds only: below 10 tenths it merely polls), or at once
 * when *stop is set (a signal interrupting the wait is enough to see it). */
int zreader_getc(zreader_t *r, int timeout);

/* Drops the buffered bytes. */
void zreader_flushline(zreader_t *r);

/* Drops the buffered bytes and writes the cancel sequence (ten CAN, ten
 * backspaces) to fd, and also to descriptor 1 when fd is 0. */
void zreader_canit(zreader_t *r, int fd);

/* Count of bytes buffered or waiting on the line. */
int zreader_pending(const zreader_t *r);

#ifdef __cplusplus
}
#endif

#endif

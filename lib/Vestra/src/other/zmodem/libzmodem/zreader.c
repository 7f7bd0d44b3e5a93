/*
 * Hands the line out byte by byte from a buffer that is refilled by one read at a time, after a
 * select has seen input. The next and left fields carry the state between calls: a refill happens
 * only when left is 0, and a flush just resets both.
 */
#include "zreader.h"

#include "log.h"
#include "zm.h"
#include "zterm.h"

#include <errno.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

void zreader_init(zreader_t *r, int fd, int readnum, int no_timeout)
{
    /* Clears stop as well, so a caller's flag must be set after this call. */
    memset(r, 0, sizeof *r);
    r->fd = fd;
    r->readnum = (readnum > 0 && readnum <= ZREADER_BUFSIZE) ? readnum : ZREADER_BUFSIZE / 2;
    r->no_timeout = no_timeout;
    r->next = r->buf;
}

static int stop_asked(const zreader_t *r)
{
    return r->stop && *r->stop;
}

/* seconds < 0 waits without limit. */
static int wait_readable(const zreader_t *r, int seconds)
{
    const int fd = r->fd;
    for (;;) {
        if (stop_asked(r))
            return 0;
        fd_set set;
        /* Rebuilt on each pass because select may overwrite both set and timeout. */
        struct timeval tv = { seconds, 0 };
        FD_ZERO(&set);
        FD_SET(fd, &set);
        int n = select(fd + 1, &set, NULL, NULL, seconds < 0 ? NULL : &tv);
        if (n < 0 && errno == EINTR)
            continue;
        log_trace("Select returned %d", n);
        return n;
    }
}

int zreader_getc(zreader_t *r, int timeout)
{
    /* Buffered bytes go out before the stop flag is looked at. */
    if (r->left > 0) {
        r->left--;
        return *r->next++;
    }
    /* The line is non-blocking during a transfer: always wait here. */
    if (wait_readable(r, r->no_timeout ? -1 : timeout / 10) <= 0)
        return TIMEOUT;
    log_trace("Calling read: Readnum=%d ", r->readnum);
    ssize_t n;
    do {
        n = read(r->fd, r->buf, (size_t)r->readnum);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        log_debug("Read failure :%s\n", strerror(errno));
    else
        log_trace("Read returned %d bytes\n", (int)n);
    /* End of input and read errors also come back as TIMEOUT. */
    if (n <= 0)
        return TIMEOUT;
    /* A read of 5 bytes returns buf[0] and leaves 4. */
    r->left = (int)n - 1;
    r->next = r->buf + 1;
    return r->buf[0];
}

void zreader_flushline(zreader_t *r)
{
    /* Bytes still queued in the descriptor remain; ackbibi adds tcflush for those. */
    r->left = 0;
    r->next = r->buf;
}

void zreader_canit(zreader_t *r, int fd)
{
    zreader_flushline(r);
    /* A descriptor that takes nothing for a second is given up on. */
    zm_write_all(fd, 1000, zm_cancel_sequence, sizeof zm_cancel_sequence);
    if (fd == 0)
        zm_write_all(1, 1000, zm_cancel_sequence, sizeof zm_cancel_sequence);
}

int zreader_pending(const zreader_t *r)
{
    return r->left + rdchk(r->fd);
}

/* ZMODEM file sender with YMODEM and XMODEM fallbacks, and the ZMODEM
 * receiver (zrecv.c). */
#ifndef ZMODEM_ZMODEM_H
#define ZMODEM_ZMODEM_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Progress of the current file; returning 0 stops the transfer (the call fails). */
typedef int (*zmodem_tick_cb)(const char *name, long bytes_sent, long bytes_total,
                              long bps, int min_left, int sec_left, void *user);

/* Called once for each file sent completely, with result 0. */
typedef void (*zmodem_complete_cb)(const char *name, int result, unsigned size,
                                   long date, void *user);

/* The line a transfer runs on. */
typedef struct {
    int in_fd;          /* read from the receiver */
    int out_fd;         /* written to the receiver */
    int answer_tenths;  /* each wait for the receiver's first answer; 0: 100 (10 s) */
    const char *opening; /* text that starts the receiver; NULL: "rz\r\n" */
    /* NULL, or a flag (set from a signal handler, say) that ends the
     * transfer at its next read: a receiver cancels the session and removes
     * the file it was receiving. */
    const volatile sig_atomic_t *stop;
} zmodem_line_t;

/* Sends the files over the line. timeout is the read timeout in seconds
 * (negative: wait without limit). Returns 0 when the transfer is complete,
 * 1 when it ended with errors counted, 128 when the sender failed (also
 * when its state cannot be allocated). One call is one session; calls keep no state
 * between them. */
int zmodem_send_line(const zmodem_line_t *line, int file_count, const char *const *file_list,
                     zmodem_tick_cb tick, zmodem_complete_cb complete, void *user, int timeout);

/* The same over the process's standard input and output. */
int zmodem_send(int file_count, const char *const *file_list, zmodem_tick_cb tick,
                zmodem_complete_cb complete, void *user, int timeout);

/* Receiving: decides whether an offered file is taken (nonzero) or skipped
 * (0). name is the path the file would be stored at. */
typedef int (*zmodem_approver_cb)(const char *name, long size, long date, void *user);

/* The largest file a receiver stores when the caller names no bound. */
#define ZMODEM_DEFAULT_MAX_BYTES (256L * 1024 * 1024)

/* Receives files over the line into directory (which must exist). Names
 * that are absolute or hold an empty, "." or ".." component cancel the
 * session; files are created below directory only, never through a link,
 * never over a file that is not a regular file of this user, with mode
 * bits (sender's mode & 0777 & ~022, 0644 without one). The sender's
 * "$tcp$.t" file is skipped. The tick callback's result is ignored;
 * complete gets (path, 0, 0, date) for each file stored whole. timeout is
 * seconds per read and the count of ZRINIT attempts (at least 1 attempt;
 * negative: reads wait without limit). max_bytes bounds each file (0 or
 * negative: ZMODEM_DEFAULT_MAX_BYTES): a file announced larger is skipped,
 * one that grows past it cancels the session and is removed. Returns 0 when
 * the session ended normally, 128 otherwise (also when no memory was
 * left). */
int zmodem_receive_line(const zmodem_line_t *line, const char *directory, long max_bytes,
                        zmodem_approver_cb approver, zmodem_tick_cb tick, zmodem_complete_cb complete,
                        void *user, int timeout);

/* The same over the process's standard input and output, each file bounded
 * by ZMODEM_DEFAULT_MAX_BYTES. The three unsigned arguments are reserved and
 * ignored. */
int zmodem_receive(const char *directory, zmodem_approver_cb approver, zmodem_tick_cb tick,
                   zmodem_complete_cb complete, unsigned reserved1, unsigned reserved2,
                   unsigned reserved3, void *user, int timeout);

#ifdef __cplusplus
}
#endif

#endif

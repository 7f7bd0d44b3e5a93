/* ZMODEM file sender with YMODEM and XMODEM fallbacks. */
#ifndef ZMODEM_ZMODEM_H
#define ZMODEM_ZMODEM_H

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

#ifdef __cplusplus
}
#endif

#endif

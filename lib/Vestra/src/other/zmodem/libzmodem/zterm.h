/* Terminal modes of the line during a transfer. */
#ifndef ZMODEM_ZTERM_H
#define ZMODEM_ZTERM_H

#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The line's settings as found by the first mode change of one transfer. */
typedef struct {
    int saved;
    struct termios oldtty;
    struct termios tty;
} zterm_t;

/* mode 1: raw with IGNBRK; 3: the same with IXOFF; 2: raw with XON/XOFF
 * output control; 0: back to the saved settings. Returns the line speed in
 * bits per second (0 for mode 0 without saved settings or an unknown mode). */
int io_mode(zterm_t *term, int fd, int mode);

/* Count of bytes waiting on the descriptor. */
int rdchk(int fd);

/* Bits per second of a termios speed code; 38400 for the ones not listed. */
int zterm_speed_bps(speed_t code);

#ifdef __cplusplus
}
#endif

#endif

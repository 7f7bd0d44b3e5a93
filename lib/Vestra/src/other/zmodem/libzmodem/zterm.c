/*
 * Switches a terminal line between its original settings and the raw modes of a transfer, and
 * reports its speed and waiting input. The first raw mode saves the settings in the caller's
 * zterm_t, whose saved must start at 0; mode 0 puts them back.
 */
#include "zterm.h"

#include "log.h"

#include <sys/ioctl.h>
#include <unistd.h>

int zterm_speed_bps(speed_t code)
{
    /* A speed_t is a code, not portably the rate itself, hence the lookup. */
    static const struct { speed_t code; int bps; } table[] = {
        { B110, 110 }, { B300, 300 }, { B600, 600 }, { B1200, 1200 }, { B2400, 2400 },
        { B4800, 4800 }, { B9600, 9600 }, { B19200, 19200 }, { B38400, 38400 },
        { B57600, 57600 }, { B115200, 115200 }, { B230400, 230400 }, { B460800, 460800 },
    };
    for (size_t i = 0; i < sizeof table / sizeof table[0]; i++)
        if (table[i].code == code)
            return table[i].bps;
    return 38400;
}

static void raw8(struct termios *t)
{
    t->c_oflag = 0;
    /* CSIZE is a multi-bit field, so it is cleared before CS8 is set. */
    t->c_cflag &= ~(tcflag_t)(PARENB | CSIZE);
    t->c_cflag |= CS8;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 1;
}

int io_mode(zterm_t *term, int fd, int mode)
{
    log_debug("mode:%d", mode);
    switch (mode) {
    case 1:
    case 2:
    case 3:
        /* Saved once, so going from mode 1 to 3 keeps the original settings; if they can't be
           read, nothing changes and 0 is returned. */
        if (!term->saved) {
            if (tcgetattr(fd, &term->oldtty) != 0)
                return 0;
            term->saved = 1;
        }
        /* Starting from the original each time keeps mode 3's IXOFF out of a later mode 1. */
        term->tty = term->oldtty;
        raw8(&term->tty);
        if (mode == 2) {
            term->tty.c_iflag = BRKINT | IXON;
            term->tty.c_lflag = 0;
            term->tty.c_cc[VINTR] = (cc_t)0xFF;
            term->tty.c_cc[VQUIT] = 0;
        } else {
            term->tty.c_iflag = mode == 3 ? (IGNBRK | IXOFF) : IGNBRK;
            term->tty.c_lflag &= ~(tcflag_t)(ECHO | ICANON | ISIG);
        }
        tcsetattr(fd, TCSADRAIN, &term->tty);
        return zterm_speed_bps(cfgetospeed(&term->tty));
    case 0:
        if (!term->saved)
            return 0;
        tcdrain(fd);
        /* Only stray input goes: output was drained, and discarding it would
         * drop bytes a slow line (a USB adapter, a pty) has not passed on yet. */
        tcflush(fd, TCIFLUSH);
        tcsetattr(fd, TCSADRAIN, &term->oldtty);
        tcflow(fd, TCOON);
        return zterm_speed_bps(cfgetospeed(&term->oldtty));
    default:
        return 0;
    }
}

int rdchk(int fd)
{
    int n = 0;
    /* A failed query looks the same as no input: 0. */
    if (ioctl(fd, FIONREAD, &n) != 0)
        return 0;
    return n;
}

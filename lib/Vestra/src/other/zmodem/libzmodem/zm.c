/*
 * Builds and parses ZMODEM frames over two file descriptors, with all state in one zm_t. Outgoing
 * bytes pass an escaping table into a buffer; incoming bytes are unescaped, checked by CRC and
 * reported as frame types, frame ends or negative codes. zm_init comes first, since it fills the
 * tables both directions use. A header fixes the CRC width of the data subpackets after it,
 * through crc32t when sending and rxframeind when receiving, so data belongs directly behind its
 * header. A failed write is remembered and later output is dropped.
 */
#include "zm.h"

#include "log.h"
#include "zcrc.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

/* A bit above the byte range, so that zdlread can return a frame end or a cancel that no caller
   confuses with a data byte of the same value. */
#define GOTOR 0x100
#define GOTCAN (GOTOR | CAN)
#define GOTCRCE (GOTOR | ZCRCE)
#define GOTCRCW (GOTOR | ZCRCW)

/* Indexed by code + 3: the negative codes -3 to -1 come first, and ZRQINIT, type 0, sits at index
   3. The last entry stands for unknown codes. */
static const char *const frametypes[] = {
    "Carrier Lost", "TIMEOUT", "ERROR",
    "ZRQINIT", "ZRINIT", "ZSINIT", "ZACK", "ZFILE", "ZSKIP", "ZNAK", "ZABORT", "ZFIN", "ZRPOS",
    "ZDATA", "ZEOF", "ZFERR", "ZCRC", "ZCHALLENGE", "ZCOMPL", "ZCAN", "ZFREECNT", "ZCOMMAND",
    "ZSTDERR", "xxxxx",
};
#define FRAMETYPE_COUNT ((int)(sizeof frametypes / sizeof frametypes[0]))

static const char hexdigits[] = "0123456789abcdef";

static const char *end_name(int frameend)
{
    static const char *const names[] = { "ZCRCE", "ZCRCG", "ZCRCQ", "ZCRCW" };
    /* Relies on the four frame ends having consecutive values in this order; the mask keeps other
       values inside the table. */
    return names[(frameend - ZCRCE) & 3];
}

const char *zm_frame_name(int code)
{
    int i = code + 3;
    if (i < 0 || i >= FRAMETYPE_COUNT)
        i = FRAMETYPE_COUNT - 1;
    return frametypes[i];
}

/* ---- output ---- */

int zm_write_all(int fd, int timeout_ms, const void *buf, size_t len)
{
    const unsigned char *p = buf;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            /* A signal came before any byte was written, so the same write is tried again. */
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            /* The descriptor is non-blocking and full. The time-out applies to each wait, not to
               the whole buffer, and a negative one waits without limit. A poll cut short by a
               signal just leads to another write. */
            struct pollfd pfd = { fd, POLLOUT, 0 };
            int r = poll(&pfd, 1, timeout_ms);
            if (r == 0 || (r < 0 && errno != EINTR))
                return -1;
        } else {
            return -1;
        }
    }
    return 0;
}

/* Failure is sticky: the buffer is still emptied, but nothing more is written and each later flush
   returns -1. zm_put and zm_write return nothing, so the result of a flush is where a caller
   learns of an error. */
int zm_flush(zm_t *zm)
{
    zm_out_t *o = &zm->out;
    if (o->len > 0 && !o->failed && zm_write_all(o->fd, o->timeout_ms, o->buf, o->len) != 0)
        o->failed = 1;
    o->len = 0;
    return o->failed ? -1 : 0;
}

void zm_put(zm_t *zm, unsigned char c)
{
    if (zm->out.len == sizeof zm->out.buf)
        zm_flush(zm);
    zm->out.buf[zm->out.len++] = c;
}

void zm_write(zm_t *zm, const void *buf, size_t len)
{
    zm_out_t *o = &zm->out;
    /* What is queued goes out first to keep the byte order. A block at least as large as the
       buffer is then written directly; a smaller one is copied into the emptied buffer. Nothing is
       escaped here. */
    if (len > sizeof o->buf - o->len) {
        zm_flush(zm);
        if (len >= sizeof o->buf) {
            if (!o->failed && zm_write_all(o->fd, o->timeout_ms, buf, len) != 0)
                o->failed = 1;
            return;
        }
    }
    memcpy(o->buf + o->len, buf, len);
    o->len += len;
}

/* Ten CANs are twice the five in a row that the receive code here takes as a cancel; the
   backspaces after them wipe the CANs from a terminal's line. */
const unsigned char zm_cancel_sequence[ZM_CANCEL_LENGTH] = {
    CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

void zm_send_cancel(zm_t *zm)
{
    zm_write(zm, zm_cancel_sequence, sizeof zm_cancel_sequence);
    zm_flush(zm);
}

/* ---- state ---- */

void zm_init(zm_t *zm, int in_fd, int out_fd, int readnum, int no_timeout, int rxtimeout,
             int znulls, int eflag, int baudrate, int zctlesc, int zrwindow)
{
    memset(zm, 0, sizeof *zm);
    zreader_init(&zm->reader, in_fd, readnum, no_timeout);
    zm->out.fd = out_fd;
    /* rxtimeout counts tenths of a second and poll takes milliseconds: 100 becomes 10000. */
    zm->out.timeout_ms = no_timeout ? -1 : rxtimeout * 100;
    zm->rxtimeout = rxtimeout;
    zm->znulls = znulls;
    zm->eflag = eflag;
    zm->baudrate = baudrate;
    zm->zctlesc = zctlesc;
    zm->zrwindow = zrwindow;
    /* Must follow the assignment of zctlesc, from which the tables are derived. */
    zm_escape_sequence_update(zm);
}

/* Fills the send and receive tables from zctlesc, so it has to run again whenever that changes. In
   the send table 0 means send as is, 1 escape, and 2 escape only after '@'. */
void zm_escape_sequence_update(zm_t *zm)
{
    for (int i = 0; i < 256; i++) {
        unsigned char e = 0;
        if (zm->zctlesc) {
            /* Neither bit 5 nor bit 6 is set in 0x00-0x1F and 0x80-0x9F, the control characters
               with and without the high bit. */
            e = (i & 0x60) ? 0 : 1;
        } else {
            switch (i) {
            case ZDLE: case XON: case XOFF: case 0x10:
            case 0x90: case 0x91: case 0x93:
                e = 1;
                break;
            case 0x0D: case 0x8D:
                e = 2;
                break;
            }
        }
        zm->zsendline_tab[i] = e;
        /* What zdlread passes on unchanged: not ZDLE, not XON or XOFF
         * (either parity), and no control byte while those are escaped. */
        if (i & 0x60)
            zm->zplain_tab[i] = 1;
        else
            zm->zplain_tab[i] = !zm->zctlesc && i != ZDLE && (i & 0x7F) != XON && (i & 0x7F) != XOFF;
    }
}

/* Stores a position low byte first: 0x400 puts 00 in ZP0 and 04 in ZP1. The next header sent
   carries it. */
void zm_set_header_payload(zm_t *zm, uint32_t val)
{
    zm->txhdr[ZP0] = (unsigned char)val;
    zm->txhdr[ZP1] = (unsigned char)(val >> 8);
    zm->txhdr[ZP2] = (unsigned char)(val >> 16);
    zm->txhdr[ZP3] = (unsigned char)(val >> 24);
}

/* For headers that carry flags instead of a position; x0 is the first payload byte on the line. */
void zm_set_header_payload_bytes(zm_t *zm, unsigned char x0, unsigned char x1,
                                 unsigned char x2, unsigned char x3)
{
    zm->txhdr[0] = x0;
    zm->txhdr[1] = x1;
    zm->txhdr[2] = x2;
    zm->txhdr[3] = x3;
}

static long header_position(const unsigned char *hdr)
{
    /* Each byte is widened to uint32_t first, as shifting a promoted int by 24 could run into its
       sign bit. */
    return (long)((uint32_t)hdr[ZP0] | ((uint32_t)hdr[ZP1] << 8) | ((uint32_t)hdr[ZP2] << 16) |
                  ((uint32_t)hdr[ZP3] << 24));
}

long zm_reclaim_receive_header(const zm_t *zm)
{
    return header_position(zm->rxhdr);
}

/* ---- sending ---- */

static void zsendline(zm_t *zm, unsigned char c)
{
    switch (zm->zsendline_tab[c]) {
    case 0:
        zm_put(zm, zm->lastsent = c);
        return;
    case 2:
        /* The high bit of the previous byte is ignored, so a CR after 0xC0 is escaped just like
           one after '@' (0x40). */
        if ((zm->lastsent & 0x7F) != '@') {
            zm_put(zm, zm->lastsent = c);
            return;
        }
        /* fall through */
    default:
        /* XON, 0x11, goes out as ZDLE 0x51. lastsent keeps the flipped byte, since that is what
           the line saw last. */
        zm_put(zm, ZDLE);
        c ^= 0x40;
        zm_put(zm, zm->lastsent = c);
    }
}

static void put_hex(unsigned char *p, unsigned char c)
{
    p[0] = (unsigned char)hexdigits[(c >> 4) & 0x0F];
    p[1] = (unsigned char)hexdigits[c & 0x0F];
}

/* Sends type, payload and CRC as hex digits, which need no escaping. The longest form has 4
   lead-in bytes, 14 digits and 3 closing bytes, 21 in all, so buf has room. */
void zm_send_hex_header(zm_t *zm, int type)
{
    unsigned char buf[32];
    size_t n = 0;
    uint16_t crc;

    log_trace("zm_send_hex_header: %s %lx", zm_frame_name(type & 0x7F), header_position(zm->txhdr));
    buf[n++] = ZPAD;
    buf[n++] = ZPAD;
    buf[n++] = ZDLE;
    buf[n++] = ZHEX;
    put_hex(buf + n, (unsigned char)(type & 0x7F));
    n += 2;
    crc = updcrc((unsigned)(type & 0x7F), 0);
    for (int i = 0; i < 4; i++) {
        put_hex(buf + n, zm->txhdr[i]);
        n += 2;
        crc = updcrc(zm->txhdr[i], crc);
    }
    /* The two zero bytes finish the CRC, so that a receiver running over the header and its CRC
       ends at 0. */
    crc = updcrc(0, updcrc(0, crc));
    put_hex(buf + n, (unsigned char)(crc >> 8));
    n += 2;
    put_hex(buf + n, (unsigned char)crc);
    n += 2;
    buf[n++] = 0x0D;
    buf[n++] = 0x8A;
    /* XON restarts a peer that a stray XOFF has stopped; ZFIN and ZACK go without it. */
    if (type != ZFIN && type != ZACK)
        buf[n++] = XON;
    /* A hex header goes out in one piece, after whatever was queued. */
    zm_flush(zm);
    zm_write(zm, buf, n);
    zm_flush(zm);
    /* Data sent after a hex header uses CRC-16. */
    zm->crc32t = 0;
}

static void send_binary_header16(zm_t *zm, int type)
{
    uint16_t crc;
    zm_put(zm, ZBIN);
    zsendline(zm, (unsigned char)type);
    /* The CRC is taken over the bytes before escaping, as the receiver computes it after
       unescaping. */
    crc = updcrc((unsigned)type, 0);
    for (int i = 0; i < 4; i++) {
        zsendline(zm, zm->txhdr[i]);
        crc = updcrc(zm->txhdr[i], crc);
    }
    crc = updcrc(0, updcrc(0, crc));
    zsendline(zm, (unsigned char)(crc >> 8));
    zsendline(zm, (unsigned char)crc);
}

static void send_binary_header32(zm_t *zm, int type)
{
    uint32_t crc = 0xFFFFFFFFu;
    zm_put(zm, ZBIN32);
    zsendline(zm, (unsigned char)type);
    crc = UPDC32((unsigned)type, crc);
    for (int i = 0; i < 4; i++) {
        crc = UPDC32(zm->txhdr[i], crc);
        zsendline(zm, zm->txhdr[i]);
    }
    /* Sent inverted and low byte first, unlike the 16-bit CRC, whose high byte leads. */
    crc = ~crc;
    for (int i = 0; i < 4; i++) {
        zsendline(zm, (unsigned char)crc);
        crc >>= 8;
    }
}

void zm_send_binary_header(zm_t *zm, int type)
{
    log_trace("zm_send_binary_header: %s %lx", zm_frame_name(type), header_position(zm->txhdr));
    /* The optional zero bytes go ahead of ZDATA headers only; a header read skips them as garbage
       while it looks for ZPAD. */
    if (type == ZDATA)
        for (int n = zm->znulls; --n >= 0;)
            zm_put(zm, 0);
    zm_put(zm, ZPAD);
    zm_put(zm, ZDLE);
    /* Latched per header, so that changing txfcs32 later does not alter the CRC width of data
       belonging to this frame. */
    zm->crc32t = zm->txfcs32;
    if (zm->crc32t)
        send_binary_header32(zm, type);
    else
        send_binary_header16(zm, type);
    /* A ZDATA header stays queued and leaves together with the data after it; other headers are
       flushed at once. */
    if (type != ZDATA)
        zm_flush(zm);
}

void zm_send_data16(zm_t *zm, const unsigned char *buf, size_t length, int frameend)
{
    uint16_t crc = 0;
    log_trace("zm_send_data: %lu %s", (unsigned long)length, end_name(frameend));
    for (size_t i = 0; i < length; i++) {
        zsendline(zm, buf[i]);
        crc = updcrc(buf[i], crc);
    }
    /* The frame end follows its ZDLE unescaped, which is how a receiver tells it from data. The
       CRC covers the frame end but not the ZDLE. */
    zm_put(zm, ZDLE);
    zm_put(zm, (unsigned char)frameend);
    crc = updcrc((unsigned)frameend, crc);
    crc = updcrc(0, updcrc(0, crc));
    zsendline(zm, (unsigned char)(crc >> 8));
    zsendline(zm, (unsigned char)crc);
    /* After ZCRCW the sender waits for an answer, so no byte may stay behind in the buffer. */
    if (frameend == ZCRCW) {
        zm_put(zm, XON);
        zm_flush(zm);
    }
}

void zm_send_data32(zm_t *zm, const unsigned char *buf, size_t length, int frameend)
{
    uint32_t crc = zcrc32_update(0xFFFFFFFFu, buf, length);
    log_trace("zsdat32: %zu %s", length, end_name(frameend));
    /* Runs of bytes that need no escaping go out in one piece. */
    size_t run = 0;
    for (size_t i = 0; i < length; i++) {
        /* Code 2 ends a run too, because whether a CR is escaped depends on the byte before it. */
        if (zm->zsendline_tab[buf[i]] == 0)
            continue;
        if (i > run) {
            zm_write(zm, buf + run, i - run);
            /* zm_write bypasses zsendline, so lastsent is set by hand. In "A@" CR, the run "A@"
               leaves '@' here and the CR then goes out as ZDLE 0x4D. */
            zm->lastsent = buf[i - 1];
        }
        zsendline(zm, buf[i]);
        run = i + 1;
    }
    if (length > run) {
        zm_write(zm, buf + run, length - run);
        zm->lastsent = buf[length - 1];
    }
    zm_put(zm, ZDLE);
    zm_put(zm, (unsigned char)frameend);
    crc = ~UPDC32((unsigned)frameend, crc);
    for (int i = 0; i < 4; i++) {
        zsendline(zm, (unsigned char)crc);
        crc >>= 8;
    }
    if (frameend == ZCRCW) {
        zm_put(zm, XON);
        zm_flush(zm);
    }
}

void zm_send_data(zm_t *zm, const unsigned char *buf, size_t length, int frameend)
{
    /* crc32t comes from the header sent last, so the header has to go out before its data. */
    if (zm->crc32t)
        zm_send_data32(zm, buf, length, frameend);
    else
        zm_send_data16(zm, buf, length, frameend);
}

/* ---- receiving ---- */

static int readline(zm_t *zm, int timeout)
{
    return zreader_getc(&zm->reader, timeout);
}

/* Next character without parity, skipping XON/XOFF and, with escaping on,
 * control characters other than CR, LF and ZDLE. */
static int noxrd7(zm_t *zm)
{
    for (;;) {
        int c = readline(zm, zm->rxtimeout);
        if (c < 0)
            return c;
        c &= 0x7F;
        switch (c) {
        case XON:
        case XOFF:
            continue;
        case '\r':
        case '\n':
        case ZDLE:
            return c;
        default:
            if (zm->zctlesc && !(c & 0x60))
                continue;
            return c;
        }
    }
}

/* One byte of ZDLE-encoded data; frame ends come back with GOTOR set. */
static int zdlread(zm_t *zm)
{
    int c;
    for (;;) {
        c = readline(zm, zm->rxtimeout);
        /* Bytes with bit 5 or 6 set need no decoding, and negative codes leave here too. */
        if (c < 0 || (c & 0x60))
            return c;
        if (c == ZDLE)
            break;
        /* The sender escapes its own XON and XOFF, so a bare one comes from flow control and is no
           data. */
        if (c == XON || c == XOFF || c == (XON | 0x80) || c == (XOFF | 0x80))
            continue;
        if (zm->zctlesc && !(c & 0x60))
            continue;
        return c;
    }
    for (;;) {
        c = readline(zm, zm->rxtimeout);
        if (c < 0)
            return c;
        /* CAN and ZDLE are the same code. The ZDLE read above, this CAN and three more make the
           five that cancel; a different byte among them is decoded as if it followed a single
           ZDLE. */
        if (c == CAN) {
            for (int i = 0; i < 3; i++) {
                c = readline(zm, zm->rxtimeout);
                if (c < 0)
                    return c;
                if (c != CAN)
                    goto escaped;
            }
            return GOTCAN;
        }
escaped:
        switch (c) {
        case ZCRCE:
        case ZCRCG:
        case ZCRCQ:
        case ZCRCW:
            return c | GOTOR;
        /* 0x7F and 0xFF have codes of their own, as the bit 6 rule below yields control characters
           only. */
        case ZRUB0:
            return 0x7F;
        case ZRUB1:
            return 0xFF;
        case XON:
        case XOFF:
        case XON | 0x80:
        case XOFF | 0x80:
            continue;
        default:
            if (zm->zctlesc && !(c & 0x60))
                continue;
            /* Undoes the sender's flip for 0x40-0x5F and 0xC0-0xDF: 0x51 gives back 0x11. */
            if ((c & 0x60) == 0x40)
                return c ^ 0x40;
            log_debug("Bad escape sequence %x", c);
            return ERROR;
        }
    }
}

int zm_get_hex_encoded_byte(zm_t *zm)
{
    int c = noxrd7(zm);
    if (c < 0)
        return c;
    int hi = c - '0';
    /* Moves letters down to follow 9: 'a' - '0' is 49, less 39 gives 10. Uppercase 'A' ends at 17
       - 39 = -22, and the mask test rejects it. */
    if (hi > 9)
        hi -= 'a' - ':';
    if (hi & ~0x0F)
        return ERROR;
    c = noxrd7(zm);
    if (c < 0)
        return c;
    int lo = c - '0';
    if (lo > 9)
        lo -= 'a' - ':';
    if (lo & ~0x0F)
        return ERROR;
    c = (hi << 4) | lo;
    log_trace("zm_get_hex_encoded_byte: %02X", c);
    return c;
}

static int read_hex_header(zm_t *zm, unsigned char *hdr)
{
    int c = zm_get_hex_encoded_byte(zm);
    if (c < 0)
        return c;
    /* Type and payload are stored before the CRC is known, so they count only when the return
       value is not negative. */
    zm->rxtype = c;
    uint16_t crc = updcrc((unsigned)c, 0);
    for (int i = 0; i < 4; i++) {
        if ((c = zm_get_hex_encoded_byte(zm)) < 0)
            return c;
        hdr[i] = (unsigned char)c;
        crc = updcrc((unsigned)c, crc);
    }
    for (int i = 0; i < 2; i++) {
        if ((c = zm_get_hex_encoded_byte(zm)) < 0)
            return c;
        crc = updcrc((unsigned)c, crc);
    }
    /* Having run over the received CRC as well, an intact header leaves 0. */
    if (crc != 0) {
        log_error("Bad CRC");
        return ERROR;
    }
    /* Takes the line end that closes a hex header, so that it is not read as data. A line end that
       never comes costs only a short wait. */
    c = readline(zm, 1);
    if (c == 0x0D || c == 0x8D)
        readline(zm, 1);
    return zm->rxtype;
}

static int read_binary_header16(zm_t *zm, unsigned char *hdr)
{
    int c = zdlread(zm);
    /* The mask catches both kinds of non-data at once: values with GOTOR set and negative codes,
       whose upper bits are ones. */
    if (c & ~0xFF)
        return c;
    zm->rxtype = c;
    uint16_t crc = updcrc((unsigned)c, 0);
    for (int i = 0; i < 4; i++) {
        if ((c = zdlread(zm)) & ~0xFF)
            return c;
        hdr[i] = (unsigned char)c;
        crc = updcrc((unsigned)c, crc);
    }
    for (int i = 0; i < 2; i++) {
        if ((c = zdlread(zm)) & ~0xFF)
            return c;
        crc = updcrc((unsigned)c, crc);
    }
    if (crc != 0) {
        log_error("Bad CRC");
        return ERROR;
    }
    return zm->rxtype;
}

static int read_binary_header32(zm_t *zm, unsigned char *hdr)
{
    int c = zdlread(zm);
    if (c & ~0xFF)
        return c;
    zm->rxtype = c;
    uint32_t crc = UPDC32((unsigned)c, 0xFFFFFFFFu);
    for (int i = 0; i < 4; i++) {
        if ((c = zdlread(zm)) & ~0xFF)
            return c;
        hdr[i] = (unsigned char)c;
        crc = UPDC32((unsigned)c, crc);
    }
    for (int i = 0; i < 4; i++) {
        if ((c = zdlread(zm)) & ~0xFF)
            return c;
        crc = UPDC32((unsigned)c, crc);
    }
    /* What the register holds after a header followed by its own inverted CRC, whatever the
       content. */
    if (crc != 0xDEBB20E3u) {
        log_error("Bad CRC");
        return ERROR;
    }
    return zm->rxtype;
}

/* After a CAN: GOTCAN when the budget runs out, 0 to read on, or a code
 * that ends the header read. */
static int after_can(zm_t *zm, int *cancount)
{
    for (;;) {
        /* Counts the CAN just read, so that a budget of 5 runs out on the fifth. */
        if (--*cancount <= 0)
            return GOTCAN;
        int c = readline(zm, 1);
        switch (c) {
        case TIMEOUT:
            return 0;
        /* CAN doubles as ZDLE, so CAN and ZCRCW are the end of a data subpacket whose start was
           missed. ERROR ends the header read at once instead of waiting for a time-out. */
        case ZCRCW:
            return ERROR;
        case RCDO:
            return RCDO;
        case CAN:
            continue;
        default:
            return 1; /* garbage */
        }
    }
}

static int read_header_body(zm_t *zm)
{
    int cancount = 5;
    int c;
    for (;;) {
        c = readline(zm, zm->rxtimeout);
        if (c == TIMEOUT || c == RCDO)
            return c;
        if (c == CAN) {
            int r = after_can(zm, &cancount);
            /* Silence after a CAN keeps the count, so CANs split by pauses still add up to a
               cancel; garbage restores the full budget. */
            if (r == 0)
                continue;
            if (r != 1)
                return r;
            cancount = 5; /* garbage */
            continue;
        }
        if (c != ZPAD && c != (ZPAD | 0x80)) {
            cancount = 5; /* garbage: skipped without limit while capture is off */
            continue;
        }
        /* ZPAD seen: expect more ZPADs, then ZDLE and the header form. */
        do {
            c = noxrd7(zm);
        } while (c == ZPAD);
        if (c == TIMEOUT || c == RCDO)
            return c;
        if (c != ZDLE) {
            cancount = 5;
            continue;
        }
        c = noxrd7(zm);
        switch (c) {
        case TIMEOUT:
        case RCDO:
            return c;
        case ZBIN:
            /* Recorded before the header is read, since check_data_crc takes the CRC width of the
               following data from it. */
            zm->rxframeind = ZBIN;
            zm->crc32r = 0;
            return read_binary_header16(zm, zm->rxhdr);
        case ZBIN32:
            zm->rxframeind = ZBIN32;
            zm->crc32r = 1;
            return read_binary_header32(zm, zm->rxhdr);
        case ZHEX:
            zm->rxframeind = ZHEX;
            zm->crc32r = 0;
            return read_hex_header(zm, zm->rxhdr);
        case CAN: {
            int r = after_can(zm, &cancount);
            if (r == 0 || r == 1) {
                if (r == 1)
                    cancount = 5;
                continue;
            }
            return r;
        }
        default:
            cancount = 5;
            continue;
        }
    }
}

int zm_get_header(zm_t *zm, uint32_t *pos)
{
    zm->rxframeind = zm->rxtype = 0;
    int c = read_header_body(zm);
    /* Has to come before the range tests: GOTCAN lies above 0xFF and would otherwise turn into
       ERROR. */
    if (c == GOTCAN)
        c = ZCAN;
    if (c >= 0 && c <= 0xFF) {
        zm->zmodem_requested = 1;
        if (pos)
            *pos = (uint32_t)zm_reclaim_receive_header(zm);
    } else if (c > 0xFF) {
        c = ERROR; /* a frame end where a header byte belongs */
    }
    switch (c) {
    case ZNAK:
    case ZCAN:
    case ERROR:
    case TIMEOUT:
    case RCDO:
        log_error("Got %s", zm_frame_name(c));
        break;
    default:
        break;
    }
    log_trace("zm_get_header: %s %lx", zm_frame_name(c), zm_reclaim_receive_header(zm));
    return c;
}

/* Takes the run of buffered bytes that need no decoding in one piece. */
static size_t take_plain_run(zm_t *zm, unsigned char *dst, size_t room)
{
    zreader_t *r = &zm->reader;
    size_t n = 0;
    /* A negative left counts as nothing buffered; cast directly, it would become a huge size. */
    size_t avail = r->left > 0 ? (size_t)r->left : 0;
    if (avail > room)
        avail = room;
    /* Stops at the first byte that needs decoding and leaves it to zdlread. Only bytes already
       buffered are looked at, so this does not wait for input. */
    while (n < avail && zm->zplain_tab[r->next[n]])
        n++;
    memcpy(dst, r->next, n);
    r->next += n;
    r->left -= (int)n;
    return n;
}

static int check_data_crc(zm_t *zm, const unsigned char *buf, size_t n, int frameend)
{
    unsigned char tail[4];
    int want = zm->rxframeind == ZBIN32 ? 4 : 2;
    for (int i = 0; i < want; i++) {
        int c = zdlread(zm);
        /* The CRC bytes are escaped like data, hence zdlread. A cancel or a frame end among them
           is reported as ERROR. */
        if (c & ~0xFF)
            return c == TIMEOUT ? TIMEOUT : ERROR;
        tail[i] = (unsigned char)c;
    }
    if (want == 4) {
        uint32_t crc = zcrc32_update(0xFFFFFFFFu, buf, n);
        crc = UPDC32((unsigned)frameend, crc);
        for (int i = 0; i < 4; i++)
            crc = UPDC32(tail[i], crc);
        return crc == 0xDEBB20E3u ? 0 : ERROR;
    }
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++)
        crc = updcrc(buf[i], crc);
    crc = updcrc((unsigned)frameend, crc);
    crc = updcrc(tail[0], crc);
    crc = updcrc(tail[1], crc);
    return crc == 0 ? 0 : ERROR;
}

/* Alternates between copying plain runs and decoding single bytes until a frame end arrives, and
   returns that frame end. length is set only once the CRC has passed; after a failure it is 0,
   though buf may already hold part of the data. */
int zm_receive_data(zm_t *zm, unsigned char *buf, size_t capacity, size_t *length)
{
    size_t n = 0;
    *length = 0;
    for (;;) {
        n += take_plain_run(zm, buf + n, capacity - n);
        int c = zdlread(zm);
        /* Tested before GOTOR, as GOTCAN contains that bit and would pass for a frame end. */
        if (c == GOTCAN) {
            log_error("Sender Canceled");
            return ZCAN;
        }
        if (c == TIMEOUT) {
            log_error("TIMEOUT");
            return TIMEOUT;
        }
        if (c < 0) {
            log_error("Bad data subpacket");
            return ERROR;
        }
        if (c & GOTOR) {
            int frameend = c & 0xFF;
            int r = check_data_crc(zm, buf, n, frameend);
            if (r == TIMEOUT) {
                log_error("TIMEOUT");
                return TIMEOUT;
            }
            if (r != 0) {
                log_error("Bad CRC");
                return ERROR;
            }
            *length = n;
            log_trace("zm_receive_data: %lu %s", (unsigned long)n, end_name(frameend));
            return frameend;
        }
        /* Checked after the frame end test, so a subpacket that exactly fills buf is accepted:
           with capacity 1024, the 1025th data byte fails. */
        if (n >= capacity) {
            log_error("Data subpacket too long");
            return ERROR;
        }
        buf[n++] = (unsigned char)c;
    }
}

/* Ends the session: ZFIN is repeated until the peer answers with its own, which the closing "OO"
   then confirms. No reply is read after it. A cancel or time-out ends the exchange without the
   "OO". */
void zm_saybibi(zm_t *zm)
{
    for (;;) {
        zm_set_header_payload(zm, 0);
        zm_send_hex_header(zm, ZFIN);
        switch (zm_get_header(zm, NULL)) {
        case ZFIN:
            zm_put(zm, 'O');
            zm_put(zm, 'O');
            zm_flush(zm);
            return;
        case ZCAN:
        case TIMEOUT:
            return;
        default:
            break;
        }
    }
}

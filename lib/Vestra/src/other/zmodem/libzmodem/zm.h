/* ZMODEM frame layer: headers, data subpackets, CRCs and escaping. */
#ifndef ZMODEM_ZM_H
#define ZMODEM_ZM_H

#include <stddef.h>
#include <stdint.h>

#include "zreader.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the reader and the header functions. */
#define ERROR (-1)
#define TIMEOUT (-2)
#define RCDO (-3) /* "Carrier Lost" */

#define ZPAD '*'
#define ZDLE 0x18
#define ZDLEE (ZDLE ^ 0x40)
#define ZBIN 'A'
#define ZHEX 'B'
#define ZBIN32 'C'
#define CAN 0x18
#define XON 0x11
#define XOFF 0x13

/* Frame types. */
enum {
    ZRQINIT, ZRINIT, ZSINIT, ZACK, ZFILE, ZSKIP, ZNAK, ZABORT, ZFIN, ZRPOS,
    ZDATA, ZEOF, ZFERR, ZCRC, ZCHALLENGE, ZCOMPL, ZCAN, ZFREECNT, ZCOMMAND, ZSTDERR
};

/* Subpacket ends and escapes. */
#define ZCRCE 'h'
#define ZCRCG 'i'
#define ZCRCQ 'j'
#define ZCRCW 'k'
#define ZRUB0 'l'
#define ZRUB1 'm'

/* Header byte positions: the position is ZP0..ZP3, the flags ZF3..ZF0. */
#define ZF0 3
#define ZF1 2
#define ZF2 1
#define ZF3 0
#define ZP0 0
#define ZP1 1
#define ZP2 2
#define ZP3 3

/* ZRINIT flags (ZF0). */
#define CANFDX 0x01
#define CANOVIO 0x02
#define CANFC32 0x20
#define ESCCTL 0x40

#define ZM_OUTBUF_SIZE 8192

/* Buffered output to the line. */
typedef struct {
    int fd;
    int timeout_ms;        /* longest wait for the line to take bytes; -1 none */
    int failed;            /* a write to the line failed or stalled */
    size_t len;
    unsigned char buf[ZM_OUTBUF_SIZE];
} zm_out_t;

/* Protocol state of one transfer. */
typedef struct {
    zreader_t reader;
    unsigned char rxhdr[4];
    unsigned char txhdr[4];
    int rxtimeout;          /* tenths of a second */
    int znulls;             /* NULs before a ZDATA header */
    int eflag;              /* intro capture: 0 none, 1 printable, 2 all */
    int baudrate;
    int zrwindow;
    int zctlesc;            /* escape every control character */
    int txfcs32;            /* the receiver takes CRC-32 */
    int rxtype;             /* last frame type received */
    unsigned char zsendline_tab[256];
    unsigned char zplain_tab[256];  /* received bytes that are data as they are */
    unsigned char lastsent;
    int crc32t;             /* the last header went out with CRC-32 */
    int rxframeind;
    int crc32r;
    int zmodem_requested;   /* a valid header was received */
    zm_out_t out;
} zm_t;

void zm_init(zm_t *zm, int in_fd, int out_fd, int readnum, int no_timeout, int rxtimeout,
             int znulls, int eflag, int baudrate, int zctlesc, int zrwindow);
void zm_escape_sequence_update(zm_t *zm);
void zm_set_header_payload(zm_t *zm, uint32_t val);
void zm_set_header_payload_bytes(zm_t *zm, unsigned char x0, unsigned char x1,
                                 unsigned char x2, unsigned char x3);
long zm_reclaim_receive_header(const zm_t *zm);

void zm_send_hex_header(zm_t *zm, int type);
void zm_send_binary_header(zm_t *zm, int type);
/* A data subpacket, with the CRC of the last header sent. */
void zm_send_data(zm_t *zm, const unsigned char *buf, size_t length, int frameend);
void zm_send_data16(zm_t *zm, const unsigned char *buf, size_t length, int frameend);
void zm_send_data32(zm_t *zm, const unsigned char *buf, size_t length, int frameend);

int zm_get_header(zm_t *zm, uint32_t *pos);
/* Reads one data subpacket into buf (at most capacity bytes), checked with
 * the CRC the last header came with (CRC-32 after a ZBIN32 header). Returns
 * the frame end (ZCRCE, ZCRCG, ZCRCQ or ZCRCW) with *length set, ZCAN when
 * the sender cancelled, TIMEOUT, or ERROR (bad CRC, too long, bad escape). */
int zm_receive_data(zm_t *zm, unsigned char *buf, size_t capacity, size_t *length);
int zm_get_hex_encoded_byte(zm_t *zm);
void zm_saybibi(zm_t *zm);

/* Name of a frame type or result code for the log. */
const char *zm_frame_name(int code);

/* Raw output to the line. */
void zm_put(zm_t *zm, unsigned char c);
void zm_write(zm_t *zm, const void *buf, size_t len);
int zm_flush(zm_t *zm);
/* Writes everything to fd; a descriptor that takes nothing for timeout_ms
 * (-1: no limit) fails the write with -1. */
int zm_write_all(int fd, int timeout_ms, const void *buf, size_t len);
/* Ten CAN and ten backspaces: the other side stops. */
#define ZM_CANCEL_LENGTH 20
extern const unsigned char zm_cancel_sequence[ZM_CANCEL_LENGTH];
void zm_send_cancel(zm_t *zm);

#ifdef __cplusplus
}
#endif

#endif

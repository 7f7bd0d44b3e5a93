/* ZMODEM sender: session, file headers, data phase and the YMODEM/XMODEM
 * fallbacks. All state lives in the context of one call. */
#include "zmodem.h"

#include "log.h"
#include "timing.h"
#include "zcrc.h"
#include "zm.h"
#include "zterm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#define OK 0
#define SOH 0x01
#define STX 0x02
#define EOT 0x04
#define ACK 0x06
#define NAK 0x15
#define CPMEOF 0x1A
#define WANTCRC 'C'
#define WANTG 'G'
/* Block sending counts attempts from 0 through RETRYMAX, which gives eleven sends. The EOT loop
   stops below it, which gives ten. */
#define RETRYMAX 10
/* Bytes charged to each subpacket on top of its data when block lengths are compared.
   OVERHEAD_ERROR is charged instead for each subpacket expected to fail. */
#define OVERHEAD 18
#define OVERHEAD_ERROR 38
#define TXBUF_SIZE 8192
/* Stands in for the unknown length of a FIFO. It is large so that the progress figures and the
   block length rule have a total to work with. */
#define PIPE_SIZE 2000000000L

/* A file that could not be read or a receiver skip: go on with the next one. */
#define SKIPPED ZSKIP

/* One file's progress. bytes_sent doubles as the read position: a ZRPOS sets it back or forward,
   and the next block is taken from there. */
typedef struct {
    const char *fname;
    long modtime;
    unsigned mode;
    long bytes_total;
    long bytes_sent;
    long bytes_received;
    long bytes_skipped;
    int eof_seen;
} fileinfo_t;

/* Values of the block length rule. */
typedef struct {
    long total;           /* reference: bytes of the current file */
    /* Counts the first five calculations, which use the starting length. */
    int calcs;
    long last_error_count;
    /* Last length handed out. The next calculated length may be at most twice this. */
    size_t last_blklen;
    /* Bytes per error at the last calculation. Zero forces a new one, since the computed figure is
       at least 100. */
    long last_bpe;
    /* Carries on from file to file, as error_count does, so the error rate describes the whole
       session. */
    long total_sent;      /* running count of subpacket bytes */
} blkrule_t;

/* State of one zmodem_send_line call, allocated zeroed. At most one of input and mm_addr serves as
   the file's source: once the mapping exists the stream is closed and set to NULL, so code that
   seeks or reads must test which one is present. */
typedef struct {
    zm_t zm;
    zterm_t term;
    zclock_t clock;
    int in_fd;
    int answer_tenths;
    unsigned char txbuf[TXBUF_SIZE];
    FILE *input;
    int input_is_stdin;
    size_t mm_size;
    unsigned char *mm_addr;
    /* Position of the last ZRPOS. A subpacket that starts exactly here ends with ZCRCW, so the
       receiver must confirm it before more follows. */
    long lastsync;
    /* Copy of bytes_sent for the ZMODEM data phase, compared with lastsync to choose the subpacket
       ending. */
    long bytcnt;
    int crcflag;
    int firstsec;
    long lrxpos;
    int lastrx;
    int files_left;
    long bytes_left;
    /* 1 for a file that can be reread, -1 for input that is not a regular file. file_crc then
       declines to read it, because the bytes could not be had again for sending. */
    int canseek;
    size_t blklen;
    long totsecs;
    int filesstarted;
    int rxflags;
    int rxflags2;
    int exitcode;
    /* Repeated ZRPOS to one position and unexpected headers in the data phase. It drives the block
       length rule. */
    long error_count;
    /* Repeats stop once four have gone out, counting the one sent when the session opens. */
    int zrqinits_sent;
    int first_attempt;
    /* Set when the receiver asks with WANTG: blocks then go out without waiting for an ACK. */
    int streaming;
    int errors_open;
    size_t rxbuflen;
    int want_fcs32;
    size_t max_blklen;
    size_t start_blklen;
    size_t tframlen;
    size_t blkopt;
    /* Stray bytes seen on the reverse channel during the current file. More than three make each
       further subpacket wait for an answer. */
    int junkcount;
    blkrule_t rule;
    long last_reported;
    int unreported;
    zmodem_tick_cb tick;
    zmodem_complete_cb complete;
    void *user;
} sz_t;

static int sz_transmit_file_contents_by_zmodem(sz_t *sz, fileinfo_t *fi);

/* ---- input file ---- */

static void close_input(sz_t *sz)
{
    /* Releases whichever source is open and clears the pointers, so calling it again for the same
       file does nothing. Several error paths rely on that, as sz_transmit_file calls it once more
       at the end. */
    if (sz->input) {
        fclose(sz->input);
        sz->input = NULL;
    }
    if (sz->mm_addr) {
        munmap(sz->mm_addr, sz->mm_size);
        sz->mm_addr = NULL;
        sz->mm_size = 0;
    }
}

/* Reads the file through a read-only mapping where that works. */
static void map_input(sz_t *sz)
{
    struct stat st;
    /* An existing mapping is kept. Pipes, devices and empty files stay with the stream, since mmap
       rejects a zero length. */
    if (sz->mm_addr || !sz->input || fstat(fileno(sz->input), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size <= 0)
        return;
    void *p = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fileno(sz->input), 0);
    if (p == MAP_FAILED)
        return;
    sz->mm_addr = p;
    sz->mm_size = (size_t)st.st_size;
    /* The mapping outlives the descriptor it was made from. From here on bytes_sent alone sets the
       position, and the fseek calls are skipped because input is NULL. */
    fclose(sz->input);
    sz->input = NULL;
}

/* CRC-32 over the first pos bytes, where 0 means the whole file, sent in answer to the receiver's
   ZCRC. Both ways of reading start from all ones and invert at the end, so they give the same
   value. */
static uint32_t file_crc(sz_t *sz, long pos)
{
    uint32_t crc = 0xFFFFFFFFu;
    map_input(sz);
    if (sz->mm_addr) {
        /* A count of zero or one beyond the file falls back to the full length, so the read stays
           inside the mapping. */
        size_t n = (pos > 0 && (size_t)pos < sz->mm_size) ? (size_t)pos : sz->mm_size;
        return ~zcrc32_update(crc, sz->mm_addr, n);
    }
    if (sz->canseek < 0 || !sz->input)
        return 0xFFFFFFFFu;
    long left = pos;
    int c;
    /* With pos 0 the first test succeeds and left is not touched, so reading runs to EOF. */
    while ((pos == 0 || left-- > 0) && (c = getc(sz->input)) != EOF)
        crc = UPDC32((unsigned)c, crc);
    clearerr(sz->input);
    /* Sending starts from this same stream, so it must be back at the first byte. */
    rewind(sz->input);
    return ~crc;
}

/* ---- progress ---- */

static int sz_report_progress(sz_t *sz, fileinfo_t *fi)
{
    if (!sz->tick)
        return OK;
    /* A call that shows no advance over the last report is dropped, up to eight in a row. After a
       step back to an earlier position the ninth call gets through and lowers last_reported to the
       new position. */
    if (sz->unreported <= 7 && fi->bytes_sent <= sz->last_reported) {
        sz->unreported++;
        return OK;
    }
    double elapsed = timing(&sz->clock, 0, NULL);
    long rate = elapsed > 0.0 ? (long)((double)fi->bytes_sent / elapsed) : 0;
    int min_left = 0, sec_left = 0;
    /* A rate of zero leaves the estimate at 00:00 and avoids dividing by it. With 600000 bytes
       left at 4000 per second, t is 150 and the estimate 02:30. */
    if (rate > 0) {
        long t = (fi->bytes_total - fi->bytes_sent) / rate;
        min_left = (int)(t / 60);
        sec_left = (int)(t % 60);
    }
    log_debug("Bytes Sent:%7ld/%7ld   BPS:%-8ld ETA %02d:%02d  ", fi->bytes_sent, fi->bytes_total, rate,
              min_left, sec_left);
    /* A zero return from the callback stops the transfer: ERROR travels up through send_data_run
       and ends the session. */
    if (!sz->tick(fi->fname, fi->bytes_sent, fi->bytes_total, rate, min_left, sec_left, sz->user)) {
        log_info("sz_transmit_file_contents_by_zmodem: tick callback returns FALSE");
        return ERROR;
    }
    sz->last_reported = fi->bytes_sent;
    sz->unreported = 0;
    return OK;
}

/* ---- block length rule ---- */

static size_t best_blklen(sz_t *sz, long bpe)
{
    /* Tries 32, 64 and so on up to max_blklen and takes the cheapest by estimated bytes on the
       line, given one error per bpe bytes. For 100000 bytes and bpe 2000, length 1024 costs
       155926, 512 costs 131578, 256 costs 122620 and 128 costs 123538, so 256 wins. */
    blkrule_t *r = &sz->rule;
    int64_t total = r->total;
    uint64_t best_cost = UINT64_MAX;
    size_t best = 32;
    log_trace("sz_calculate_block_length: calc total_bytes=%ld, bpe=%ld, ec=%ld\n", r->total, bpe,
              sz->error_count);
    for (size_t i = 32; i <= sz->max_blklen; i <<= 1) {
        /* Number of subpackets, rounded up by the added 1, which also keeps it above zero for an
           empty file. */
        int64_t ok = total / (int64_t)i + 1;
        int64_t failed = ((int64_t)i + OVERHEAD) * ok / bpe;
        /* File bytes, plus framing for the subpackets, plus a resend with its error overhead for
           each expected failure. */
        uint64_t cost = (uint64_t)(total + OVERHEAD * ok + failed * ((int64_t)i + OVERHEAD_ERROR));
        log_trace("sz_calculate_block_length: blklen %d, ok %ld, failed %ld -> %lu\n", (int)i, (long)ok,
                  (long)failed, (unsigned long)cost);
        /* The strict comparison keeps the smaller length when two cost the same. */
        if (cost < best_cost) {
            best_cost = cost;
            best = i;
        }
    }
    /* Growth is held to a doubling per calculation, so after a drop to 64 the next answer is at
       most 128 even if 1024 is cheapest. */
    if (best > r->last_blklen * 2)
        best = r->last_blklen * 2;
    r->last_blklen = best;
    log_trace("sz_calculate_block_length: returned %d as best\n", (int)best);
    return best;
}

/* Picks the length of the next subpacket. The first five calls use the starting length. After that
   an error-free session keeps to the largest useful length, a new error may halve it, and a steady
   error count leads to a cost calculation. */
static size_t sz_calculate_block_length(sz_t *sz, long total_sent)
{
    blkrule_t *r = &sz->rule;
    if (r->calcs < 5) {
        r->calcs++;
        size_t n = sz->start_blklen;
        if (sz->error_count && n > 1024)
            n = 1024;
        r->last_blklen = n;
        return n;
    }
    if (!sz->error_count) {
        if (sz->start_blklen == sz->max_blklen)
            return sz->start_blklen;
        /* So large a distance between errors brings the expected failures to about zero, which
           leaves framing overhead to decide. */
        return best_blklen(sz, 2147483647L);
    }
    if (sz->error_count != r->last_error_count) {
        /* Bit 1 is set for counts 2, 3, 6, 7 and so on, so some new errors halve the length and
           others leave it. From 1024, count 1 keeps 1024, count 2 gives 512, count 3 gives 256 and
           count 4 keeps 256. */
        if (sz->error_count & 2) {
            r->last_blklen >>= 1;
            if (r->last_blklen < 32)
                r->last_blklen = 32;
            else if (r->last_blklen > 512)
                r->last_blklen = 512;
            log_trace("sz_calculate_block_length: reduced to %d due to error\n", (int)r->last_blklen);
        }
        r->last_error_count = sz->error_count;
        /* Makes the next call without a new error pass the difference test below and calculate
           afresh. */
        r->last_bpe = 0;
        return r->last_blklen;
    }
    long bpe = total_sent / sz->error_count;
    /* Keeps the divisor in best_blklen well above zero and limits how bad the line is assumed to
       be. */
    if (bpe < 100)
        bpe = 100;
    long d = bpe - r->last_bpe;
    if (d < 0)
        d = -d;
    /* Too small a change in the error rate to justify another calculation. */
    if (d < 4) {
        log_trace("sz_calculate_block_length: returned old value %d due to low bpe diff\n", (int)r->last_blklen);
        log_trace("sz_calculate_block_length: old %ld, new %ld, d %ld\n", r->last_bpe, bpe, d);
        return r->last_blklen;
    }
    r->last_bpe = bpe;
    return best_blklen(sz, bpe);
}

/* ---- ZMODEM start ---- */

static void send_zrqinit(sz_t *sz)
{
    zm_set_header_payload(&sz->zm, 0);
    zm_send_hex_header(&sz->zm, ZRQINIT);
    sz->zrqinits_sent++;
}

/* Tells the receiver that control characters will be escaped. Nothing is sent when no escaping is
   in force or the receiver asked for it itself in its ZRINIT. */
static int sz_sendzsinit(sz_t *sz)
{
    static const unsigned char attn[1] = { 0 };
    zm_t *zm = &sz->zm;
    if (!zm->zctlesc || (sz->rxflags & ESCCTL))
        return OK;
    for (int errors = 0;;) {
        zm_set_header_payload(zm, 0);
        if (zm->zctlesc) {
            zm->txhdr[ZF0] |= ESCCTL;
            zm_send_hex_header(zm, ZSINIT);
        } else {
            zm_send_binary_header(zm, ZSINIT);
        }
        /* The ZCRCW ending asks for a reply, which the switch below reads. Other replies than ZCAN
           and ZACK repeat the exchange, and the twentieth gives up. */
        zm_send_data(zm, attn, sizeof attn, ZCRCW);
        switch (zm_get_header(zm, NULL)) {
        case ZCAN:
            return ERROR;
        case ZACK:
            return OK;
        default:
            if (++errors > 19)
                return ERROR;
        }
    }
}

/* Adopts the receiver's capabilities from the ZRINIT just read, then settles the buffer and block
   lengths. The limits are applied after the speed has raised blklen, so they have the last word. */
static void take_zrinit(sz_t *sz)
{
    zm_t *zm = &sz->zm;
    struct stat st;
    sz->rxflags = zm->rxhdr[ZF0] & 0x7F;
    sz->rxflags2 = zm->rxhdr[ZF1] & 0x7F;
    /* The 32-bit check is used where both sides agree to it. */
    zm->txfcs32 = sz->want_fcs32 && (sz->rxflags & CANFC32);
    int old = zm->zctlesc;
    zm->zctlesc |= sz->rxflags & ESCCTL;
    /* The escape table depends on zctlesc, so it is rebuilt when the receiver's flag has just
       turned escaping on. */
    if (zm->zctlesc && !old)
        zm_escape_sequence_update(zm);
    /* Low byte first: ZP0 of 0 and ZP1 of 4 make 1024. Zero means the receiver stated no limit,
       and 1024 is assumed below. */
    sz->rxbuflen = (size_t)zm->rxhdr[ZP0] + ((size_t)zm->rxhdr[ZP1] << 8);
    log_debug("Rxbuflen=%d Tframlen=%d", (int)sz->rxbuflen, (int)sz->tframlen);
    io_mode(&sz->term, sz->in_fd, 2);
    if (sz->tframlen && sz->rxbuflen > sz->tframlen)
        sz->rxbuflen = sz->tframlen;
    if (!sz->rxbuflen)
        sz->rxbuflen = 1024;
    log_debug("Rxbuflen=%d", (int)sz->rxbuflen);
    /* On a line that is not a character device, such as a pipe or socket, the announced length
       gives way to the full buffer size. */
    if (fstat(sz->in_fd, &st) == 0 && !S_ISCHR(st.st_mode))
        sz->rxbuflen = TXBUF_SIZE;
    if (sz->input && (fstat(fileno(sz->input), &st) != 0 || !S_ISREG(st.st_mode)))
        sz->canseek = -1;
    /* Later tests override earlier ones: 1200 baud gives 256, 2400 gives 512 and 9600 gives 1024. */
    if (sz->blklen < 1024) {
        if (zm->baudrate > 300)
            sz->blklen = 256;
        if (zm->baudrate > 1200)
            sz->blklen = 512;
        if (zm->baudrate > 2400)
            sz->blklen = 1024;
    }
    if (sz->rxbuflen && sz->blklen > sz->rxbuflen)
        sz->blklen = sz->rxbuflen;
    if (sz->blkopt && sz->blklen > sz->blkopt)
        sz->blklen = sz->blkopt;
    log_debug("Rxbuflen=%d blklen=%d", (int)sz->rxbuflen, (int)sz->blklen);
    log_debug("Txwindow = %u Txwspac = %d", 0u, 0);
}

/* Reads the receiver's ZRINIT and answers with ZSINIT where needed. */
static int getzrxinit(sz_t *sz)
{
    zm_t *zm = &sz->zm;
    int old_timeout = zm->rxtimeout;
    /* The first cancel or timeout is forgiven and the second ends the wait. */
    int gone = 0;
    uint32_t pos = 0;
    zm->rxtimeout = sz->answer_tenths;
    for (int n = 10; --n >= 0;) {
        /* The first pass sends nothing, because zmodem_send_line has already sent a ZRQINIT. */
        if (!sz->first_attempt && sz->zrqinits_sent < 4)
            send_zrqinit(sz);
        sz->first_attempt = 0;
        switch (zm_get_header(zm, &pos)) {
        case ZCHALLENGE:
            /* The number the receiver chose goes back unchanged in the ZACK. */
            zm_set_header_payload(zm, pos);
            zm_send_hex_header(zm, ZACK);
            continue;
        case ZRINIT:
            take_zrinit(sz);
            zm->rxtimeout = old_timeout;
            /* The transfer may go on once the ZSINIT exchange, if needed, has succeeded. */
            return sz_sendzsinit(sz);
        case ZCAN:
        case TIMEOUT:
            if (gone++)
                return ERROR;
            continue;
        case ZRQINIT:
            if (zm->rxhdr[ZF0] == ZCOMMAND)
                continue;
            /* fall through */
        default:
            zm_set_header_payload(zm, 0);
            zm_send_hex_header(zm, ZNAK);
            continue;
        }
    }
    return ERROR;
}

/* Waits for the receiver to say which protocol it speaks. */
static int sz_getnak(sz_t *sz)
{
    zm_t *zm = &sz->zm;
    int timeouts = 0;
    sz->lastrx = 0;
    for (int tries = 1;; tries++) {
        int c = zreader_getc(&zm->reader, sz->answer_tenths);
        switch (c) {
        case ZPAD:
            /* ZPAD begins a ZMODEM header, so the rest of the negotiation moves to getzrxinit. */
            return getzrxinit(sz) == OK ? OK : ERROR;
        case TIMEOUT:
            /* Counted apart from stray characters, so that noise cannot
             * keep the wait going for ever. */
            if (++timeouts >= 3) {
                log_error("Timeout on pathname");
                return ERROR;
            }
            /* The first timeout passes without a repeat if a single ZRQINIT has gone out so far.
               The second sends another, and the third ends the wait. */
            if ((sz->zrqinits_sent > 1 || tries > 1) && sz->zrqinits_sent < 4)
                send_zrqinit(sz);
            continue;
        case WANTG:
            io_mode(&sz->term, sz->in_fd, 2);
            sz->streaming = 1;
            sz->blklen = 1024;
            sz->crcflag = 1;
            return OK;
        case WANTCRC:
            sz->crcflag = 1;
            return OK;
        /* A plain NAK leaves crcflag as it is, so blocks carry the one-byte checksum unless CRC
           was asked for earlier. */
        case NAK:
            return OK;
        case CAN:
            /* The byte read here, not the CAN before it, becomes lastrx. */
            c = zreader_getc(&zm->reader, 20);
            if (c == CAN && sz->lastrx == CAN)
                return ERROR;
            break;
        default:
            break;
        }
        sz->lastrx = c;
    }
}

/* ---- YMODEM / XMODEM blocks ---- */

static int sz_transmit_sector(sz_t *sz, const unsigned char *buf, int sectnum, size_t cseclen)
{
    /* Sends one XMODEM/YMODEM block and waits for its ACK, resending on NAK or timeout. buf must
       hold cseclen bytes, 128 or 1024. */
    zm_t *zm = &sz->zm;
    int firstch = 0;
    for (int attempts = 0; attempts <= RETRYMAX; attempts++) {
        int lastrx = firstch;
        uint16_t crc = 0;
        unsigned char sum = 0;
        zm_put(zm, cseclen == 1024 ? STX : SOH);
        zm_put(zm, (unsigned char)sectnum);
        /* The block number wraps at 256 and is followed by its complement: block 257 goes out as 1
           and 254. */
        zm_put(zm, (unsigned char)(255 - (sectnum & 0xFF)));
        zm_write(zm, buf, cseclen);
        for (size_t i = 0; i < cseclen; i++) {
            crc = updcrc(buf[i], crc);
            sum = (unsigned char)(sum + buf[i]);
        }
        if (sz->crcflag) {
            /* Two zero bytes are run through the CRC to complete it before it goes out high byte
               first. */
            crc = updcrc(0, updcrc(0, crc));
            zm_put(zm, (unsigned char)(crc >> 8));
            zm_put(zm, (unsigned char)crc);
        } else {
            zm_put(zm, sum);
        }
        zm_flush(zm);
        /* A streaming receiver sends no ACK for blocks, so waiting here would stall until the
           timeout. */
        if (sz->streaming) {
            sz->firstsec = 0;
            /* Counted in units of 128 bytes, so a 1024-byte block adds 8. */
            sz->totsecs += (long)(cseclen >> 7);
            return OK;
        }
        firstch = zreader_getc(&zm->reader, zm->rxtimeout);
        for (;;) {
            switch (firstch) {
            case CAN:
                /* One CAN may be noise; two in a row cancel. lastrx starts as the reply to the
                   previous attempt, so the pair may span a resend. */
                if (lastrx == CAN) {
                    log_error("Cancelled");
                    return ERROR;
                }
                break;
            case TIMEOUT:
                log_error("Timeout on sector ACK");
                goto resend;
            case WANTCRC:
                /* Until the first block is accepted the receiver may still ask for CRC, and the
                   resend then uses it. Later the same byte counts as a plain NAK. */
                if (sz->firstsec)
                    sz->crcflag = 1;
                /* fall through */
            case NAK:
                log_error("NAK on sector");
                goto resend;
            case ACK:
                sz->firstsec = 0;
                sz->totsecs += (long)(cseclen >> 7);
                log_debug("Zmodem sectors/kbytes sent: %3ld/%2ldk", sz->totsecs, sz->totsecs / 8);
                return OK;
            case ERROR:
                log_error("Got burst for sector ACK");
                break;
            default:
                log_error("Got %02x for sector ACK", firstch);
                break;
            }
            /* Read on until the line settles into an answer. */
            for (;;) {
                /* After a stray byte, NAK or WANTCRC goes back to the switch above, two CANs in a
                   row cancel, and silence resends the block. */
                lastrx = firstch;
                firstch = zreader_getc(&zm->reader, zm->rxtimeout);
                if (firstch == TIMEOUT)
                    goto resend;
                if (firstch == NAK || firstch == WANTCRC)
                    break;
                if (firstch == CAN && lastrx == CAN) {
                    log_error("Cancelled");
                    return ERROR;
                }
            }
        }
resend:;
    }
    log_error("Retry Count Exceeded");
    return ERROR;
}

/* Reads one block, padding a short one with CPMEOF; 0 at the end of the file. */
static size_t fill_block(sz_t *sz, size_t len)
{
    /* A missing stream counts as the end of the file. */
    size_t n = sz->input ? fread(sz->txbuf, 1, len, sz->input) : 0;
    if (n == 0)
        return 0;
    memset(sz->txbuf + n, CPMEOF, len - n);
    /* The padded length is reported, so the caller's bytes_sent can pass the file's true size. */
    return len;
}

/* Sends the contents for the XMODEM/YMODEM case: waits for the receiver's start byte, sends
   numbered blocks until the input is empty, then gets EOT acknowledged. */
static int sz_transmit_file_contents(sz_t *sz, fileinfo_t *fi)
{
    zm_t *zm = &sz->zm;
    size_t thisblklen = (sz->streaming || sz->blklen >= 1024) ? 1024 : 128;
    int firstch;
    sz->firstsec = 1;
    log_debug("sz_transmit_file_contents:file length=%ld", fi->bytes_total);
    do {
        /* Other bytes are dropped while waiting. A timeout also ends the wait, and sending then
           begins without a request. */
        firstch = zreader_getc(&zm->reader, zm->rxtimeout);
    } while (firstch != NAK && firstch != WANTCRC && firstch != WANTG && firstch != TIMEOUT &&
             firstch != CAN);
    if (firstch == CAN) {
        log_error("Receiver Cancelled");
        return ERROR;
    }
    if (firstch == WANTCRC || firstch == WANTG)
        sz->crcflag = 1;
    /* Number 0 belongs to the name block, so data starts at 1. */
    for (int sectnum = 1;; sectnum++) {
        /* A rest of 896 bytes or less fits in at most seven short blocks, which carry less padding
           than one long block. For a 1500-byte file, one block of 1024 leaves 476 bytes, sent as
           four of 128. */
        if (fi->bytes_total <= fi->bytes_sent + 896L)
            thisblklen = 128;
        if (!fill_block(sz, thisblklen))
            break;
        if (sz_transmit_sector(sz, sz->txbuf, sectnum, thisblklen) == ERROR)
            return ERROR;
        fi->bytes_sent += (long)thisblklen;
    }
    close_input(sz);
    for (int attempts = 0; attempts < RETRYMAX; attempts++) {
        /* Clears leftover input so that an old byte is not taken for the ACK of this EOT. */
        zreader_flushline(&zm->reader);
        zm_put(zm, EOT);
        zm_flush(zm);
        if (zreader_getc(&zm->reader, zm->rxtimeout) == ACK)
            return OK;
    }
    log_error("No ACK on EOT");
    return ERROR;
}

/* ---- ZMODEM data ---- */

/* Waits for the receiver's verdict on the data sent so far. */
static int sz_getinsync(sz_t *sz, fileinfo_t *fi, int flag)
{
    /* Reads headers until one settles where the receiver stands, and brings the file position in
       line with it. A ZRPOS moves the position, ZRINIT and ZSKIP release the input, and ERROR
       means the session is over. */
    zm_t *zm = &sz->zm;
    uint32_t pos;
    for (;;) {
        int c = zm_get_header(zm, &pos);
        switch (c) {
        case ZCAN:
        case ZABORT:
        case ZFIN:
        case TIMEOUT:
            return ERROR;
        case ZRPOS:
            /* A mapped file has no stream to move; setting bytes_sent is enough there. */
            if (sz->input) {
                clearerr(sz->input);
                if (fseek(sz->input, (long)pos, SEEK_SET) != 0)
                    return ERROR;
            }
            /* The position may now lie before the end again, so the end must be found anew. */
            fi->eof_seen = 0;
            fi->bytes_sent = sz->bytcnt = sz->lrxpos = (long)pos;
            /* Counted as an error when the receiver asks for the same place twice running, which
               means the resend did not get through either. */
            if (sz->lastsync == (long)pos)
                sz->error_count++;
            sz->lastsync = (long)pos;
            return c;
        case ZACK:
            sz->lrxpos = (long)pos;
            /* With flag set, a ZACK for any position will do. Without it, the receiver must have
               confirmed everything sent, and older ZACKs are read past. */
            if (flag || fi->bytes_sent == (long)pos)
                return ZACK;
            continue;
        case ZRINIT:
        case ZSKIP:
            close_input(sz);
            return c;
        default:
            sz->error_count++;
            zm_set_header_payload(zm, 0);
            zm_send_binary_header(zm, ZNAK);
            continue;
        }
    }
}

/* What to do after the receiver's answer. */
enum { NEXT_DATA = 1, FILE_DONE = 2, DATA_END = 3 };

/* Reads what waits on the reverse channel; a header there is synchronised
 * on and returned, otherwise ZACK. counts: add stray bytes to the garbage count. */
static int poll_reverse(sz_t *sz, fileinfo_t *fi, int counts, int *synced)
{
    /* Does not wait for new input: it works through bytes that have already arrived, so data can
       keep flowing between calls. */
    zm_t *zm = &sz->zm;
    *synced = 0;
    while (zreader_pending(&zm->reader) > 0) {
        int c = zreader_getc(&zm->reader, 1);
        switch (c) {
        /* Either byte may open a header or a cancel sequence, so sz_getinsync takes over. Its flag
           is 1 because a ZACK here may lag behind the data already sent. */
        case CAN:
        case ZPAD:
            *synced = 1;
            return sz_getinsync(sz, fi, 1);
        case XOFF:
        case XOFF | 0x80:
            /* The receiver asked for a pause: sending stops until another byte comes or ten
               seconds pass. */
            zreader_getc(&zm->reader, 100);
            /* fall through */
        default:
            if (counts)
                sz->junkcount++;
        }
    }
    return ZACK;
}

/* Turns the receiver's answer into the next step. ZACK and ZRPOS both lead to a new ZDATA frame at
   the current position. */
static int act_on_answer(sz_t *sz, fileinfo_t *fi, int c)
{
    for (;;) {
        switch (c) {
        case ZRINIT:
            return FILE_DONE;
        case ZACK:
        case ZRPOS: {
            int synced;
            /* Further headers may already be queued. They are worked through first, so sending
               resumes from the latest position. */
            c = poll_reverse(sz, fi, 0, &synced);
            if (!synced)
                return NEXT_DATA;
            continue;
        }
        case ZSKIP:
            close_input(sz);
            return SKIPPED;
        default:
            close_input(sz);
            return ERROR;
        }
    }
}

/* Takes the next block of the file: a pointer into the mapping or the buffer. */
static const unsigned char *next_block(sz_t *sz, fileinfo_t *fi, size_t blklen, size_t *n)
{
    if (sz->mm_addr) {
        /* A position past the end (a receiver's ZRPOS) reads as the end. */
        size_t at = (size_t)fi->bytes_sent < sz->mm_size ? (size_t)fi->bytes_sent : sz->mm_size;
        /* A block that ends exactly at the end of the file also sets eof_seen. With 2048 bytes,
           position 1024 and length 1024, this is the last block and no empty one follows. */
        if (at + blklen >= sz->mm_size) {
            *n = sz->mm_size - at;
            fi->eof_seen = 1;
        } else {
            *n = blklen;
        }
        return sz->mm_addr + at;
    }
    *n = sz->input ? fread(sz->txbuf, 1, blklen, sz->input) : 0;
    if (*n < blklen) {
        fi->eof_seen = 1;
    } else {
        /* Looks one byte ahead, so a stream too marks its last full block as the end. The byte is
           put back for the next read. */
        int c = getc(sz->input);
        if (c == EOF)
            fi->eof_seen = 1;
        else
            ungetc(c, sz->input);
    }
    return sz->txbuf;
}

/* Chooses how the subpacket ends: ZCRCE closes the frame, ZCRCW stops for an answer and ZCRCG goes
   straight on. The end of the file comes first. It must run before bytes_sent and bytcnt advance,
   since it tests where the block starts. */
static int frame_end(sz_t *sz, fileinfo_t *fi)
{
    if (fi->eof_seen) {
        log_trace("e=ZCRCE/eof seen");
        return ZCRCE;
    }
    /* junkcount is cleared at the start of a file, so once past the limit the rest of the file is
       sent one confirmed subpacket at a time. */
    if (sz->junkcount > 3) {
        log_trace("e=ZCRCW/junkcount > 3");
        return ZCRCW;
    }
    if (sz->bytcnt == sz->lastsync) {
        log_trace("e=ZCRCW/bytcnt == sz->lastsync == %ld", sz->lastsync);
        return ZCRCW;
    }
    log_trace("e=ZCRCG");
    return ZCRCG;
}

/* Sends subpackets from the current position to the end of the file;
 * returns DATA_END, NEXT_DATA to start again at a new position, FILE_DONE
 * (the receiver has the file), SKIPPED or ERROR. */
static int send_data_run(sz_t *sz, fileinfo_t *fi)
{
    zm_t *zm = &sz->zm;
    /* The header carries the position from which the receiver is to place the data. */
    zm_set_header_payload(zm, (uint32_t)fi->bytes_sent);
    zm_send_binary_header(zm, ZDATA);
    do {
        size_t blklen = sz_calculate_block_length(sz, sz->rule.total_sent);
        if (blklen != sz->blklen)
            log_trace("blklen now %d\n", (int)blklen);
        sz->blklen = blklen;
        /* Counts the chosen length plus framing, even where the last block is shorter. This feeds
           the bytes-per-error figure. */
        sz->rule.total_sent += (long)blklen + OVERHEAD;
        size_t n;
        const unsigned char *p = next_block(sz, fi, blklen, &n);
        int e = frame_end(sz, fi);
        /* Runs before the block goes out, so the reported count leaves this block out. */
        if (sz_report_progress(sz, fi) != OK)
            return ERROR;
        zm_send_data(zm, p, n, e);
        if (zm->out.failed)
            return ERROR; /* the line takes nothing any more */
        fi->bytes_sent += (long)n;
        sz->bytcnt = fi->bytes_sent;
        /* The frame is finished after ZCRCW, so going on means coming back through the caller for
           a new ZDATA header. */
        if (e == ZCRCW)
            return act_on_answer(sz, fi, sz_getinsync(sz, fi, 0));
        zm_flush(zm);
        int synced;
        int c = poll_reverse(sz, fi, 1, &synced);
        if (synced && c != ZACK) {
            /* An empty subpacket closes the open frame before the receiver's request is followed.
               A ZACK needs no such break and streaming goes on. */
            zm_send_data(zm, sz->txbuf, 0, ZCRCE);
            return act_on_answer(sz, fi, c);
        }
    } while (!fi->eof_seen);
    return DATA_END;
}

/* Alternates between data runs and ZEOF until the receiver answers with ZRINIT, skips the file or
   fails. sz_zsendfile must have set the starting position first. */
static int sz_transmit_file_contents_by_zmodem(sz_t *sz, fileinfo_t *fi)
{
    zm_t *zm = &sz->zm;
    map_input(sz);
    sz->junkcount = 0;
    sz->lrxpos = 0;
    sz->rule.total = fi->bytes_total;
    for (;;) {
        int r = send_data_run(sz, fi);
        if (r == NEXT_DATA)
            continue;
        if (r == FILE_DONE)
            return OK;
        if (r != DATA_END)
            return r == SKIPPED ? SKIPPED : ERROR;
        /* End of file: wait until the receiver has all of it. */
        for (;;) {
            /* ZEOF carries the final position, which the receiver can compare with what it has. */
            zm_set_header_payload(zm, (uint32_t)fi->bytes_sent);
            zm_send_binary_header(zm, ZEOF);
            int c = sz_getinsync(sz, fi, 0);
            if (c == ZACK)
                continue;
            /* Part of the file is wanted again: the outer loop starts a new run at the position
               sz_getinsync has set. */
            if (c == ZRPOS)
                break;
            if (c == ZRINIT)
                return OK;
            close_input(sz);
            return c == ZSKIP ? SKIPPED : ERROR;
        }
    }
}

/* ---- file header ---- */

static int sz_zsendfile(sz_t *sz, fileinfo_t *fi, size_t blen)
{
    /* Offers the file and answers the receiver's questions until it names a starting position.
       Leaving the inner loop with again at 0 sends the ZFILE header and name block once more. */
    zm_t *zm = &sz->zm;
    uint32_t pos;
    for (;;) {
        zm_set_header_payload(zm, 0);
        zm_send_binary_header(zm, ZFILE);
        zm_send_data(zm, sz->txbuf, blen, ZCRCW);
        for (int again = 1; again;) {
            again = 0;
            int c = zm_get_header(zm, &pos);
            switch (c) {
            case ZRINIT:
                /* This ZRINIT may be left from before the offer. Reading on finds the next header
                   if a ZPAD comes; silence for five seconds repeats the offer. */
                while ((c = zreader_getc(&zm->reader, 50)) > 0)
                    if (c == ZPAD) {
                        again = 1;
                        break;
                    }
                break;
            case ZRQINIT:
                log_info("got ZRQINIT");
                return ERROR;
            case ZCAN:
                log_info("got ZCAN");
                return ERROR;
            case TIMEOUT:
            case ZABORT:
            case ZFIN:
                return ERROR;
            case ZCRC:
                /* The receiver is comparing its own copy. After the answer the next header is read
                   without repeating the offer. */
                zm_set_header_payload(zm, file_crc(sz, (long)pos));
                zm_send_binary_header(zm, ZCRC);
                again = 1;
                break;
            case ZSKIP:
                close_input(sz);
                log_debug("receiver skipped");
                return SKIPPED;
            case ZRPOS:
                /* A position other than zero resumes a partial file. A mapped file, left by an
                   earlier ZCRC, needs no seek. */
                if (sz->input && pos && fseek(sz->input, (long)pos, SEEK_SET) != 0) {
                    log_debug("fseek failed: %s", strerror(errno));
                    return ERROR;
                }
                if (pos)
                    fi->bytes_skipped = (long)pos;
                fi->bytes_sent = sz->bytcnt = (long)pos;
                /* One less than the start, so the first subpacket does not match lastsync and
                   streams with ZCRCG unless another rule applies. At position 0 this is -1. */
                sz->lastsync = (long)pos - 1;
                return sz_transmit_file_contents_by_zmodem(sz, fi);
            default:
                break;
            }
        }
    }
}

/* Builds the name block: the last path component, a NUL and the file's size,
 * time, mode and counts. Returns the length of the ZMODEM subpacket. */
static size_t build_name_block(sz_t *sz, const char *name)
{
    unsigned char *buf = sz->txbuf;
    struct stat st;
    long size = 0;
    /* Clears the previous file's data, so unused bytes go out as zeros and the strings are
       terminated. */
    memset(buf, 0, TXBUF_SIZE);
    const char *base = strrchr(name, '/');
    base = base ? base + 1 : name;
    size_t len = strnlen(base, TXBUF_SIZE / 2);
    memcpy(buf, base, len);
    char *info = (char *)buf + len + 1;
    /* Standard input and the empty name that ends a batch carry no size or time, and the info
       string stays empty. */
    if (!sz->input_is_stdin && *name && sz->input && fstat(fileno(sz->input), &st) == 0) {
        size = (long)st.st_size;
        snprintf(info, TXBUF_SIZE - len - 2, "%lu %lo %o 0 %d %ld", (unsigned long)st.st_size,
                 (long)st.st_mtime, (unsigned)st.st_mode, sz->files_left, sz->bytes_left);
    }
    log_info("Sending: %s", (const char *)buf);
    sz->files_left--;
    sz->bytes_left -= size;
    if (sz->files_left < 1 || sz->bytes_left < 0)
        sz->bytes_left = 0;
    /* A nonzero byte here means the text nearly fills the 128-byte block. Otherwise the last two
       bytes take the size in 128-byte units, high byte first: 40000 bytes make 313, stored as 1
       and 57. */
    if (buf[125]) {
        sz->blklen = 1024;
    } else {
        buf[127] = (unsigned char)((size + 127) >> 7);
        buf[126] = (unsigned char)((size + 127) >> 15);
    }
    /* Both NULs are counted: a five-letter name with 20 characters of info gives 27. */
    return len + 1 + strlen(info) + 1;
}

static int sz_transmit_pathname(sz_t *sz, fileinfo_t *fi, const char *name)
{
    /* The receiver's request has to come before the name block is built, as it sets the check type
       and block length. */
    if (!sz->zm.zmodem_requested && sz_getnak(sz) != OK) {
        log_debug("sz_getnak failed");
        return ERROR;
    }
    size_t blen = build_name_block(sz, name);
    /* For ZMODEM this call covers the contents as well; otherwise the caller sends them after
       block 0. */
    if (sz->zm.zmodem_requested)
        return sz_zsendfile(sz, fi, blen);
    if (sz_transmit_sector(sz, sz->txbuf, 0, 128) == ERROR) {
        log_debug("sz_transmit_sector failed");
        return ERROR;
    }
    return OK;
}

/* ---- files ---- */

static int open_input(sz_t *sz, const char *path, const char **name, char *oname, size_t onamelen)
{
    /* Opens the path, or standard input for "-", and points *name at the name to send. For
       standard input that name lives in the caller's oname buffer, which must last as long as the
       name is used. */
    sz->input_is_stdin = strcmp(path, "-") == 0;
    if (sz->input_is_stdin) {
        const char *env = getenv("ONAME");
        if (env && *env)
            snprintf(oname, onamelen, "%s", env);
        else
            snprintf(oname, onamelen, "s%lu.zsend", (unsigned long)getpid());
        *name = oname;
        /* A duplicate is opened, so the later fclose leaves the process's own standard input
           alone. */
        int fd = dup(STDIN_FILENO);
        sz->input = fd >= 0 ? fdopen(fd, "r") : NULL;
        if (!sz->input && fd >= 0)
            close(fd);
    } else {
        *name = path;
        sz->input = fopen(path, "r");
    }
    if (!sz->input) {
        log_error("cannot open %s: %s", path, strerror(errno));
        /* Does not stop the batch, but makes zmodem_send_line return 1 if everything else
           succeeds. */
        sz->errors_open++;
        return ERROR;
    }
    return OK;
}

/* Sends one file. ERROR means the session cannot go on; a file that cannot be opened, is a
   directory or block device, or is skipped by the receiver returns OK so that the next one gets
   its turn. */
static int sz_transmit_file(sz_t *sz, const char *path)
{
    char oname[64];
    const char *name;
    struct stat st;
    if (open_input(sz, path, &name, oname, sizeof oname) != OK)
        return OK;
    if (fstat(fileno(sz->input), &st) != 0 || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) {
        log_error("is not a file: %s", path);
        close_input(sz);
        return OK;
    }
    fileinfo_t fi = { 0 };
    fi.fname = name;
    fi.modtime = (long)st.st_mtime;
    fi.mode = (unsigned)st.st_mode;
    fi.bytes_total = S_ISFIFO(st.st_mode) ? PIPE_SIZE : (long)st.st_size;
    sz->canseek = 1;
    timing(&sz->clock, 1, NULL);
    sz->filesstarted++;

    int r = sz_transmit_pathname(sz, &fi, name);
    /* In ZMODEM the contents have already gone out within sz_transmit_pathname. */
    if (r == OK && !sz->zm.zmodem_requested)
        r = sz_transmit_file_contents(sz, &fi);
    close_input(sz);
    if (r == SKIPPED) {
        log_error("skipped: %s", name);
        return OK;
    }
    if (r != OK)
        return ERROR;

    double elapsed = timing(&sz->clock, 0, NULL);
    /* Avoids dividing by zero for a file that took no measurable time. */
    if (elapsed <= 0.0)
        elapsed = 0.5;
    log_debug("Bytes Sent:%7ld   BPS:%-8ld", fi.bytes_sent, (long)((double)fi.bytes_sent / elapsed));
    /* Reached for a finished file; skipped and failed ones have returned above. */
    if (sz->complete)
        sz->complete(name, 0, (unsigned)fi.bytes_sent, fi.modtime, sz->user);
    return OK;
}

/* Sends the paths in order, passing over NULL entries, and then ends the session in the way the
   protocol expects. */
static int sz_transmit_files(sz_t *sz, int count, const char *const *paths)
{
    sz->crcflag = 0;
    sz->firstsec = 1;
    sz->bytcnt = -1;
    for (int i = 0; i < count; i++)
        if (paths && paths[i] && sz_transmit_file(sz, paths[i]) == ERROR)
            return ERROR;
    /* No file was even offered, so the waiting receiver is told to stop. */
    if (!sz->filesstarted) {
        zm_send_cancel(&sz->zm);
        log_info("Can't open any requested files.");
        return ERROR;
    }
    if (sz->zm.zmodem_requested) {
        zm_saybibi(&sz->zm);
    } else {
        /* Outside ZMODEM, a name block with an empty name tells the receiver that the batch is
           over. */
        fileinfo_t fi = { 0 };
        fi.fname = "";
        sz->input = NULL;
        sz->input_is_stdin = 0;
        if (sz_transmit_pathname(sz, &fi, "") == ERROR)
            return ERROR;
    }
    return OK;
}

/* ---- session ---- */

/* Throws away whatever the receiver sent before the session. */
static void drain_line(sz_t *sz)
{
    unsigned char c;
    /* Empties the reader's buffer, then the descriptor itself, reading a byte at a time while
       select reports input without waiting. */
    zreader_flushline(&sz->zm.reader);
    for (;;) {
        fd_set set;
        struct timeval tv = { 0, 0 };
        FD_ZERO(&set);
        FD_SET(sz->in_fd, &set);
        if (select(sz->in_fd + 1, &set, NULL, NULL, &tv) <= 0 || read(sz->in_fd, &c, 1) <= 0)
            break;
    }
    zreader_flushline(&sz->zm.reader);
}

static void sz_init(sz_t *sz, const zmodem_line_t *line, zmodem_tick_cb tick,
                    zmodem_complete_cb complete, void *user, int timeout)
{
    /* The timeout comes in seconds and is passed on in tenths: 60 becomes 600. A negative value
       sets the flag argument and passes 0. */
    zm_init(&sz->zm, line->in_fd, line->out_fd, 128, timeout < 0, timeout < 0 ? 0 : 10 * timeout, 0, 0,
            2400, 1, 1400);
    sz->zm.reader.stop = line->stop;
    sz->in_fd = line->in_fd;
    /* 100 tenths, ten seconds, when the caller gives no time of its own. */
    sz->answer_tenths = line->answer_tenths > 0 ? line->answer_tenths : 100;
    sz->bytcnt = -1;
    sz->canseek = 1;
    sz->rxbuflen = 16384;
    sz->want_fcs32 = 1;
    sz->max_blklen = 1024;
    /* Equal to max_blklen, so a session without errors stays at 1024. */
    sz->start_blklen = 1024;
    sz->first_attempt = 1;
    sz->tick = tick;
    sz->complete = complete;
    sz->user = user;
}

/* Runs a whole session on the given line. Returns 0 when it went through, 1 when the line is not
   open or some file could not be opened, and 128 when memory ran out or the transfer failed. */
int zmodem_send_line(const zmodem_line_t *line, int file_count, const char *const *file_list,
                     zmodem_tick_cb tick, zmodem_complete_cb complete, void *user, int timeout)
{
    static const char start[] = "rz\r\n";
    log_set_level(LOG_ERROR);
    /* A line that is not open (a closed port gives -1) has nothing to wait
     * on, and a negative descriptor must never reach select. */
    if (!line || line->in_fd < 0 || line->out_fd < 0)
        return 1;
    /* The zeroed memory matters: sz_init leaves many fields alone, among them the input pointers,
       the counters and the block length rule. */
    sz_t *sz = calloc(1, sizeof *sz);
    if (!sz) {
        log_fatal("out of memory");
        return 128;
    }
    sz_init(sz, line, tick, complete, user, timeout);
    log_info("initial protocol is ZMODEM");
    /* Non-blocking writes, so that a line that stops taking bytes fails the
     * call after the read timeout instead of hanging it. */
    int out_flags = fcntl(line->out_fd, F_GETFL);
    if (out_flags >= 0 && !(out_flags & O_NONBLOCK))
        fcntl(line->out_fd, F_SETFL, out_flags | O_NONBLOCK);
    sz->zm.baudrate = io_mode(&sz->term, sz->in_fd, 1);

    /* "rz\r" tells the other side to start its receiver. */
    const char *opening = line->opening ? line->opening : start;
    zm_write(&sz->zm, opening, strlen(opening));
    zm_flush(&sz->zm);
    /* Old input is dropped before the ZRQINIT goes out, so that the answer to it is not thrown
       away as well. */
    drain_line(sz);
    send_zrqinit(sz);
    zm_flush(&sz->zm);

    if (sz_transmit_files(sz, file_count, file_list) != OK) {
        sz->exitcode = 128;
        zm_send_cancel(&sz->zm);
    }
    /* Pending output, including a cancel, must leave before the line goes back to its former mode
       and flags. */
    zm_flush(&sz->zm);
    io_mode(&sz->term, sz->in_fd, 0);
    close_input(sz);
    /* Restores blocking writes if this call switched them off; the flags belong to the open file
       and would stay changed for others who share it. */
    if (out_flags >= 0 && !(out_flags & O_NONBLOCK))
        fcntl(line->out_fd, F_SETFL, out_flags);

    /* A failed transfer takes precedence over files that could not be opened. */
    int result = sz->exitcode ? sz->exitcode : (sz->errors_open ? 1 : 0);
    log_info("%s", result ? "Transfer incomplete" : "Transfer complete");
    free(sz);
    return result;
}

int zmodem_send(int file_count, const char *const *file_list, zmodem_tick_cb tick,
                zmodem_complete_cb complete, void *user, int timeout)
{
    /* Zero and the NULLs select the default answer time and opening text. */
    zmodem_line_t line = { STDIN_FILENO, STDOUT_FILENO, 0, NULL, NULL };
    return zmodem_send_line(&line, file_count, file_list, tick, complete, user, timeout);
}

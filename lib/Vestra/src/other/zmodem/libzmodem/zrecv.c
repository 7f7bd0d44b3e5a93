/* ZMODEM receiver: session start, file headers, data phase with saved
 * out-of-order blocks, closing and the answer to ZFIN. All state lives in
 * the context of one call. The line is driven by a sender we do not trust:
 * files are only ever created below the store folder, without following
 * links, and nothing here ends the process. A file is received under a
 * temporary name beside its own and renamed only once whole, so its name
 * never holds a cut file. */
#include "zmodem.h"

#include "log.h"
#include "timing.h"
#include "zm.h"
#include "zterm.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#define OK 0
#define SUBPACKET_SIZE 8192
#define ATTN_SIZE 32
#define RETRIES 20
/* Broken headers and stray data headers passed over between two good
 * blocks: what the sender streamed before it saw our ZRPOS. */
#define STRAYS 2000
/* A ZRPOS is asked again on a broken or stray header only after this long:
 * each one makes the sender start over, and under load the stream already
 * under way holds many such headers. */
#define ZRPOS_AGAIN_MS 1000
/* Silence since our last header to a sender under way (a ZRPOS, or the
 * ZRINIT or ZSKIP between files; not a byte heard): it goes again only after
 * this long. A sender that is slow to be scheduled answers the first one
 * late, and a repeat meanwhile reaches it as a new header where some senders
 * cannot take one (after their ZEOF, between two offers). Kept well within a
 * sender's wait for our answer (5 s and more): 4 s. */
#define REPEAT_SILENT_MS 4000
#define MAX_ZRQINITS 10
#define CPMEOF 0x1A
/* Out-of-order blocks kept at most: a sender cannot make us hoard memory. */
#define MAX_SAVED_BLOCKS 256

/* ZFILE options: conversion (ZF0), management (ZF1). */
#define ZCBIN 1
#define ZCNL 2
#define ZCRESUM 3
#define ZMSKNOLOC 0x80

/* Outcomes of one file besides OK and ERROR (abort). */
#define FILE_SKIPPED ZSKIP
#define FILE_CANCELLED ZCAN

typedef struct saved_block {
    struct saved_block *next;
    long pos;
    size_t len;
    unsigned char data[];
} saved_block_t;

typedef struct {
    char *path;          /* store folder + "/" + name, for the callbacks */
    char *name;          /* the checked name below the store folder */
    char *temp;          /* the temporary name in dirfd while receiving, or NULL */
    int dirfd;           /* folder holding the file, or -1 */
    int fd;              /* the file, or -1 */
    long modtime;
    unsigned mode;
    long total;
    long received;
    int binary;
    int text_eof;        /* text mode saw ^Z: the rest is dropped */
} rfile_t;

typedef struct {
    zm_t zm;
    zterm_t term;
    zclock_t clock;
    int in_fd;
    int out_fd;
    int storefd;
    const char *directory;
    long max_bytes;          /* largest file stored */
    int attempts;            /* ZRINITs sent per session start */
    int tryzhdrtype;         /* ZRINIT, or ZSKIP / ZFERR once */
    long sent_at;            /* when our last header went out */
    int zconv;
    int zmanag;
    int resume;
    unsigned char secbuf[SUBPACKET_SIZE + 1];
    unsigned char attn[ATTN_SIZE + 1];
    saved_block_t *saved;
    int saved_count;
    rfile_t file;
    int unreported;
    long last_reported;
    zmodem_approver_cb approver;
    zmodem_tick_cb tick;
    zmodem_complete_cb complete;
    void *user;
} rz_t;

/* ---- line ---- */

/* The caller asked the transfer to end (its reads then return at once). */
static int stopped(const rz_t *rz)
{
    return rz->zm.reader.stop && *rz->zm.reader.stop;
}

static void send_attn(rz_t *rz)
{
    zm_flush(&rz->zm);
    for (const unsigned char *p = rz->attn; *p; p++) {
        if (*p == 0xDD) {
            tcsendbreak(rz->out_fd, 0);
        } else if (*p == 0xDE) {
            sleep(1);
        } else {
            zm_put(&rz->zm, *p);
            zm_flush(&rz->zm);
        }
    }
}

static long monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void send_header(rz_t *rz, int type, uint32_t pos)
{
    zm_set_header_payload(&rz->zm, pos);
    zm_send_hex_header(&rz->zm, type);
    rz->sent_at = monotonic_ms();
}

static void cancel(rz_t *rz)
{
    zreader_flushline(&rz->zm.reader);
    zm_send_cancel(&rz->zm);
}

/* ---- saved out-of-order blocks ---- */

static void drop_saved(rz_t *rz)
{
    while (rz->saved) {
        saved_block_t *b = rz->saved;
        rz->saved = b->next;
        free(b);
    }
    rz->saved_count = 0;
}

static void save_block(rz_t *rz, long pos, const unsigned char *data, size_t len)
{
    if (len == 0 || rz->saved_count >= MAX_SAVED_BLOCKS)
        return;
    for (saved_block_t *b = rz->saved; b; b = b->next)
        if (b->pos == pos && b->len >= len)
            return;
    saved_block_t *b = malloc(sizeof *b + len);
    if (!b)
        return; /* only a lost shortcut: the sender sends it again */
    log_debug("saving out-of-sync-block %lx, len %lu", (unsigned long)pos, (unsigned long)len);
    b->pos = pos;
    b->len = len;
    memcpy(b->data, data, len);
    b->next = rz->saved;
    rz->saved = b;
    rz->saved_count++;
}

/* ---- files ---- */

/* A name we store: relative, every component non-empty and not "." or "..". */
static int name_is_safe(const char *name)
{
    if (!*name || *name == '/')
        return 0;
    const char *p = name;
    for (;;) {
        const char *end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return 0;
        if (!end)
            return 1;
        p = end + 1;
    }
}

static int is_own_regular(const struct stat *st)
{
    return S_ISREG(st->st_mode) && st->st_uid == geteuid() && st->st_nlink == 1;
}

static int is_own_folder(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

/* Opens (creating them 0700) the folders of rz->file.name below the store
 * folder without following links; sets rz->file.dirfd. */
static int open_folders(rz_t *rz, const char **base)
{
    char *name = rz->file.name;
    int dirfd = dup(rz->storefd);
    if (dirfd < 0)
        return -1;
    char *p = name;
    char *slash;
    while ((slash = strchr(p, '/')) != NULL) {
        *slash = '\0';
        int next = openat(dirfd, p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && mkdirat(dirfd, p, 0700) == 0)
            next = openat(dirfd, p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            log_error("cannot open folder %s of %s: %s", p, rz->file.path, strerror(errno));
        } else if (!is_own_folder(next)) {
            /* Another user could move or swap what we write there. */
            log_error("folder %s of %s belongs to another user", p, rz->file.path);
            close(next);
            next = -1;
        }
        *slash = '/';
        close(dirfd);
        if (next < 0)
            return -1;
        dirfd = next;
        p = slash + 1;
    }
    rz->file.dirfd = dirfd;
    *base = p;
    return 0;
}

/* Removes the temporary file; 1 when there was one. */
static int drop_temp(rfile_t *f)
{
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
    int removed = f->temp && unlinkat(f->dirfd, f->temp, 0) == 0;
    free(f->temp);
    f->temp = NULL;
    return removed;
}

static void forget_file(rfile_t *f)
{
    drop_temp(f);
    if (f->dirfd >= 0)
        close(f->dirfd);
    free(f->path);
    free(f->name);
    memset(f, 0, sizeof *f);
    f->fd = f->dirfd = -1;
}

static const char *base_name(const char *name)
{
    const char *s = strrchr(name, '/');
    return s ? s + 1 : name;
}

/* Removes the partly received file. */
static void remove_partial(rz_t *rz)
{
    if (drop_temp(&rz->file))
        log_error("%s: %s removed.", "rz", rz->file.path);
}

/* Creates the temporary file beside base: ".<base>.<pid>-<n>", hidden and
 * never a name a sender can offer twice at once. */
static int create_temp(rfile_t *f, const char *base)
{
    for (unsigned n = 0; n < 100; n++) {
        char temp[NAME_MAX + 1];
        snprintf(temp, sizeof temp, ".%.200s.%ld-%u", base, (long)getpid(), n);
        f->fd = openat(f->dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (f->fd >= 0) {
            f->temp = strdup(temp);
            if (f->temp)
                return 0;
            unlinkat(f->dirfd, temp, 0);
            close(f->fd);
            f->fd = -1;
            return -1;
        }
        if (errno != EEXIST)
            break;
    }
    log_error("cannot open %s: %s", f->path, strerror(errno));
    return -1;
}

/* Copies the first `length` bytes of our own file `base` into the
 * temporary file: a resumed file keeps what it held. */
static int copy_kept_part(rfile_t *f, const char *base, long length)
{
    int in = openat(f->dirfd, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || !is_own_regular(&st) || st.st_size < length) {
        if (in >= 0)
            close(in);
        return -1;
    }
    unsigned char buf[SUBPACKET_SIZE];
    long left = length;
    while (left > 0) {
        ssize_t n = read(in, buf, left < (long)sizeof buf ? (size_t)left : sizeof buf);
        if (n <= 0 || zm_write_all(f->fd, -1, buf, (size_t)n) != 0)
            break;
        left -= (long)n;
    }
    close(in);
    return left == 0 ? 0 : -1;
}

/* Opens the file for writing; the resume offset lands in f->received. */
static int open_file(rz_t *rz)
{
    rfile_t *f = &rz->file;
    const char *base;
    if (open_folders(rz, &base) != 0)
        return -1;
    struct stat st;
    int exists = fstatat(f->dirfd, base, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !is_own_regular(&st)) {
        log_error("%s: refusing to write over %s", rz->directory, f->path);
        return -1;
    }
    if (!exists && (rz->zmanag & ZMSKNOLOC)) {
        log_error("%s: not present here, skipped", f->path);
        return -1;
    }
    if (create_temp(f, base) != 0)
        return -1;
    long start = 0;
    if (exists && rz->resume && f->binary) {
        const off_t kept = st.st_size < (off_t)rz->max_bytes ? st.st_size : (off_t)rz->max_bytes;
        start = (long)(kept & ~(off_t)1023);
    }
    /* The kept part is read through an open that is checked again: the
     * name may have changed meanwhile. */
    if (start > 0 && copy_kept_part(f, base, start) != 0) {
        log_error("cannot open %s: %s", f->path, errno ? strerror(errno) : "changed meanwhile");
        drop_temp(f);
        return -1;
    }
    f->received = start;
    return 0;
}

/* Closes the whole file, sets its times and permissions and gives it its
 * name. The data reaches the disk before the rename: a power cut leaves
 * the old file or the new one, never a cut one. */
static int closeit(rz_t *rz)
{
    rfile_t *f = &rz->file;
    if (f->modtime > 0) {
        struct timespec times[2] = { { 0, UTIME_NOW }, { (time_t)f->modtime, 0 } };
        futimens(f->fd, times);
    }
    fchmod(f->fd, f->mode ? (mode_t)(f->mode & 0777 & ~022u) : 0644);
    int rc = fsync(f->fd);
    if (close(f->fd) != 0)
        rc = -1;
    f->fd = -1;
    if (rc != 0) {
        log_error("file close error: %s", strerror(errno));
        drop_temp(f);
        return ERROR;
    }
    if (renameat(f->dirfd, f->temp, f->dirfd, base_name(f->name)) != 0) {
        log_error("cannot store %s: %s", f->path, strerror(errno));
        drop_temp(f);
        return ERROR;
    }
    free(f->temp);
    f->temp = NULL;
    return OK;
}

static int write_data(rz_t *rz, const unsigned char *buf, size_t len)
{
    rfile_t *f = &rz->file;
    /* Every byte stored passes here: a sender that announced a small file
     * (or none) cannot fill the store folder's file system. */
    if ((long)len > rz->max_bytes - f->received) {
        log_error("%s: more than %ld bytes, refused", f->path, rz->max_bytes);
        errno = EFBIG;
        return -1;
    }
    if (!f->binary) {
        /* Text: without CR, up to the first ^Z. */
        unsigned char out[SUBPACKET_SIZE];
        size_t n = 0;
        for (size_t i = 0; i < len && !f->text_eof; i++) {
            if (buf[i] == CPMEOF)
                f->text_eof = 1;
            else if (buf[i] != '\r')
                out[n++] = buf[i];
        }
        f->received += (long)len;
        return zm_write_all(f->fd, -1, out, n);
    }
    f->received += (long)len;
    return zm_write_all(f->fd, -1, buf, len);
}

/* Writes the part of a subpacket at pos beyond what the file holds, then
 * every saved block that now follows on. */
static int deliver(rz_t *rz, long pos, const unsigned char *buf, size_t len)
{
    rfile_t *f = &rz->file;
    if (pos + (long)len <= f->received)
        return 0;
    if (pos < f->received) {
        buf += f->received - pos;
        len -= (size_t)(f->received - pos);
    }
    if (write_data(rz, buf, len) != 0)
        return -1;
    for (int again = 1; again;) {
        again = 0;
        for (saved_block_t **pp = &rz->saved; *pp;) {
            saved_block_t *b = *pp;
            if (b->pos + (long)b->len <= f->received) {
                log_debug("removing unneeded saved out-of-sync-paket %lx, len %ld", (unsigned long)b->pos,
                          (long)b->len);
            } else if (b->pos <= f->received) {
                log_debug("using saved out-of-sync-paket %lx, len %ld", (unsigned long)b->pos, (long)b->len);
                size_t skip = (size_t)(f->received - b->pos);
                if (write_data(rz, b->data + skip, b->len - skip) != 0)
                    return -1;
                again = 1;
            } else {
                pp = &b->next;
                continue;
            }
            *pp = b->next;
            free(b);
            rz->saved_count--;
        }
    }
    return 0;
}

static void rz_report_progress(rz_t *rz, int force)
{
    rfile_t *f = &rz->file;
    double elapsed = timing(&rz->clock, 0, NULL);
    if (elapsed <= 0)
        elapsed = 0.5;
    long rate = (long)((double)f->received / elapsed);
    if (!force && ++rz->unreported <= 7 && f->received - rz->last_reported <= rate / 2)
        return;
    rz->unreported = 0;
    rz->last_reported = f->received;
    int min_left = 0, sec_left = 0;
    if (rate > 0 && f->total > f->received) {
        long left = (f->total - f->received) / rate;
        min_left = (int)(left / 60);
        sec_left = (int)(left % 60);
    }
    if (rz->tick)
        rz->tick(f->path, f->received, f->total > 0 ? f->total : 0, rate, min_left, sec_left, rz->user);
}

/* ---- file header ---- */

/* Takes the ZFILE subpacket. OK: the file is open; FILE_SKIPPED: refused or
 * not openable; FILE_CANCELLED: a name that points outside the store
 * folder; ERROR: no memory. */
static int procheader(rz_t *rz, size_t len)
{
    rfile_t *f = &rz->file;
    char *name = (char *)rz->secbuf;
    rz->secbuf[len < SUBPACKET_SIZE ? len : SUBPACKET_SIZE] = '\0';
    size_t namelen = strlen(name);
    const char *info = namelen < len ? name + namelen + 1 : "";

    forget_file(f);
    f->binary = rz->zconv != ZCNL;
    f->total = -1;
    long total = 0;
    unsigned long modtime = 0;
    unsigned mode = 0;
    int fields = *info ? sscanf(info, "%ld %lo %o", &total, &modtime, &mode) : 0;
    if (fields >= 1)
        f->total = total;
    if (fields >= 2)
        f->modtime = (long)modtime;
    if (fields >= 3)
        f->mode = mode;
    if (f->mode & S_IFMT)
        f->binary = 1;

    if (strcmp(name, "$tcp$.t") == 0) {
        /* Asks us to continue the session over a connection it names: never. */
        log_error("%s: connection request refused, skipped", name);
        return FILE_SKIPPED;
    }
    if (!name_is_safe(name)) {
        log_error("%s: Security Violation", name);
        return FILE_CANCELLED;
    }
    f->name = strdup(name);
    if (!f->name) {
        log_fatal("out of memory");
        return ERROR;
    }
    if (!*info) {
        for (char *p = f->name; *p; p++)
            if (*p == '/')
                *p = '_';
    }
    size_t dirlen = strlen(rz->directory);
    int slash = dirlen > 0 && rz->directory[dirlen - 1] == '/';
    f->path = malloc(dirlen + strlen(f->name) + 2);
    if (!f->path) {
        log_fatal("out of memory");
        return ERROR;
    }
    sprintf(f->path, slash ? "%s%s" : "%s/%s", rz->directory, f->name);
    if (!(f->mode & S_IFMT)) {
        int lower = 0;
        for (const char *p = f->path; *p; p++)
            lower |= *p >= 'a' && *p <= 'z';
        if (!lower) {
            for (char *p = f->name; *p; p++)
                if (*p >= 'A' && *p <= 'Z')
                    *p = (char)(*p - 'A' + 'a');
            sprintf(f->path, slash ? "%s%s" : "%s/%s", rz->directory, f->name);
        }
    }
    if (f->total > rz->max_bytes) {
        log_error("%s: %ld bytes is more than %ld, skipped", f->path, f->total, rz->max_bytes);
        return FILE_SKIPPED;
    }
    if (rz->approver && !rz->approver(f->path, f->total, f->modtime, rz->user)) {
        log_info("%s: rejected by approver callback", f->path);
        return FILE_SKIPPED;
    }
    log_info("Receiving: %s", f->path);
    if (open_file(rz) != 0)
        return FILE_SKIPPED;
    return OK;
}

/* ---- data phase ---- */

static int abort_file(const char *from, int code)
{
    log_error("rz_receive_file: %s returned %d", from, code);
    return ERROR;
}

/* Receives the open file. OK, FILE_SKIPPED (the sender skipped it) or ERROR. */
static int receive_file(rz_t *rz)
{
    rfile_t *f = &rz->file;
    size_t len;
    uint32_t pos;
    int retries = RETRIES;
    int strays = STRAYS;
    long asked = 0; /* when the last ZRPOS went out */
    int heard = 0;  /* a header came since */
    int c;

    timing(&rz->clock, 1, NULL);
    rz->unreported = 0;
    rz->last_reported = f->received;
    for (;;) {
        send_header(rz, ZRPOS, (uint32_t)f->received);
        asked = monotonic_ms();
        heard = 0;
nxthdr:
        c = zm_get_header(&rz->zm, &pos);
        if (c != TIMEOUT)
            heard = 1;
        if (stopped(rz))
            return abort_file("a stop during zm_get_header", c);
        switch (c) {
        case ZNAK:
        case TIMEOUT:
            if (--retries < 0)
                return abort_file("zm_get_header", c);
            if (c == TIMEOUT && !heard && monotonic_ms() - asked < REPEAT_SILENT_MS)
                goto nxthdr;
            /* fall through */
        case ZFILE:
            zm_receive_data(&rz->zm, rz->secbuf, SUBPACKET_SIZE, &len);
            continue;
        case ZEOF:
            if ((long)pos != f->received)
                goto nxthdr; /* not ours yet: read on */
            if (closeit(rz) != OK) {
                rz->tryzhdrtype = ZFERR;
                log_error("rz_receive_file: rz_closeit returned <> 0");
                return ERROR;
            }
            rz_report_progress(rz, 1);
            log_debug("rz_receive_file: normal EOF");
            if (rz->complete)
                rz->complete(f->path, 0, 0, f->modtime, rz->user);
            return OK;
        case ERROR:
            if (--strays < 0)
                return abort_file("zm_get_header", c);
            if (monotonic_ms() - asked < ZRPOS_AGAIN_MS)
                goto nxthdr; /* the stream sent before our ZRPOS */
            if (--retries < 0)
                return abort_file("zm_get_header", c);
            send_attn(rz);
            continue;
        case ZSKIP:
            drop_temp(f); /* a part only: nothing is stored */
            log_info("rz_receive_file: Sender SKIPPED file");
            return FILE_SKIPPED;
        case ZDATA:
            break;
        default:
            return abort_file("zm_get_header", c);
        }

        /* ZDATA */
        long at = (long)pos;
        if (at != f->received) {
            if (at > f->received) {
                c = zm_receive_data(&rz->zm, rz->secbuf, SUBPACKET_SIZE, &len);
                if (c == ZCAN)
                    return abort_file("zm_receive_data", c);
                if (c >= ZCRCE && c <= ZCRCW)
                    save_block(rz, at, rz->secbuf, len);
            }
            if (--strays < 0) {
                log_error("rz_receive_file: out of sync");
                return ERROR;
            }
            if (monotonic_ms() - asked < ZRPOS_AGAIN_MS)
                goto nxthdr;
            if (--retries < 0) {
                log_error("rz_receive_file: out of sync");
                return ERROR;
            }
            send_attn(rz);
            continue;
        }
        for (;;) {
            c = zm_receive_data(&rz->zm, rz->secbuf, SUBPACKET_SIZE, &len);
            if (stopped(rz))
                return abort_file("a stop during zm_receive_data", c);
            if (c == ZCAN)
                return abort_file("zm_receive_data", c);
            if (c == ERROR || c == TIMEOUT) {
                if (--retries < 0)
                    return abort_file("zm_receive_data", c);
                if (c == ERROR)
                    send_attn(rz);
                break; /* back to ZRPOS */
            }
            if (c < ZCRCE || c > ZCRCW)
                return abort_file("zm_receive_data", c);
            retries = RETRIES;
            strays = STRAYS;
            if (deliver(rz, at, rz->secbuf, len) != 0) {
                log_error("write error: %s", strerror(errno));
                return ERROR;
            }
            at += (long)len;
            rz_report_progress(rz, 0);
            if (c == ZCRCW || c == ZCRCQ)
                send_header(rz, ZACK, (uint32_t)f->received);
            if (c == ZCRCW || c == ZCRCE)
                goto nxthdr;
        }
    }
}

/* ---- session ---- */

/* Answer to ZFIN: ZFIN until the sender's "OO", three tries of 10 s. What
 * the sender had sent before our ZFIN is dropped once; within a try, bytes
 * other than 'O' (a ZFIN the sender repeated while ours was on its way) are
 * passed over, so the "OO" behind them ends the session at once. */
static void ackbibi(rz_t *rz)
{
    zreader_flushline(&rz->zm.reader);
    tcflush(rz->in_fd, TCIFLUSH);
    for (int n = 3; --n >= 0;) {
        send_header(rz, ZFIN, 0);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const time_t end = now.tv_sec + 10;
        for (time_t left = 10; left > 0; left = end - now.tv_sec) {
            int c = zreader_getc(&rz->zm.reader, (int)left * 10);
            if (c == 'O') {
                zreader_getc(&rz->zm.reader, 10);
                return;
            }
            if (c < 0)
                break; /* the try's time is up, or the line failed */
            clock_gettime(CLOCK_MONOTONIC, &now);
        }
    }
}

static int zrinit_flags(const rz_t *rz)
{
    return CANFDX | CANOVIO | CANFC32 | (rz->zm.zctlesc ? ESCCTL : 0);
}

/* ZFILE with its subpacket in secbuf (length in *len), ZCOMPL when the
 * sender ended the session, ERROR when it failed. */
static int session_startup(rz_t *rz, size_t *len)
{
    int zrqinits = 0;
    int repeat = 1; /* our header goes out (again) */
    for (int n = rz->attempts; --n >= 0;) {
        if (!repeat) {
            repeat = 1;
        } else if (rz->tryzhdrtype == ZRINIT) {
            zm_set_header_payload_bytes(&rz->zm, 0, 0, 0, (unsigned char)zrinit_flags(rz));
            zm_send_hex_header(&rz->zm, ZRINIT);
            rz->sent_at = monotonic_ms();
        } else {
            send_header(rz, rz->tryzhdrtype, 0);
            if (rz->tryzhdrtype == ZSKIP || rz->tryzhdrtype == ZFERR)
                rz->tryzhdrtype = ZRINIT;
        }
again:;
        uint32_t pos = 0;
        int c = zm_get_header(&rz->zm, &pos);
        if (stopped(rz)) {
            log_error("stopped");
            return ERROR;
        }
        switch (c) {
        case ZRQINIT:
            if (zrqinits++ < MAX_ZRQINITS)
                n++;
            continue;
        case ZRINIT:
            log_error("got ZRINIT");
            return ERROR;
        case ZSINIT: {
            rz->zm.zctlesc = (rz->zm.rxhdr[ZF0] & ESCCTL) != 0;
            zm_escape_sequence_update(&rz->zm);
            unsigned char attn[ATTN_SIZE + 1];
            size_t alen = 0;
            if (zm_receive_data(&rz->zm, attn, ATTN_SIZE, &alen) == ZCRCW) {
                memcpy(rz->attn, attn, alen);
                rz->attn[alen] = '\0';
                send_header(rz, ZACK, 1);
            } else {
                send_header(rz, ZNAK, 0);
            }
            goto again;
        }
        case ZFILE:
            rz->zconv = rz->zm.rxhdr[ZF0];
            if (rz->zconv == 0)
                rz->zconv = ZCBIN;
            rz->resume = rz->zconv == ZCRESUM;
            rz->zmanag = rz->zm.rxhdr[ZF1];
            if (zm_receive_data(&rz->zm, rz->secbuf, SUBPACKET_SIZE, len) == ZCRCW)
                return ZFILE;
            send_header(rz, ZNAK, 0);
            goto again;
        case ZFIN:
            ackbibi(rz);
            return ZCOMPL;
        case ZCOMPL:
            goto again;
        case ZCAN:
            log_error("got ZCAN");
            return ERROR;
        case ZFREECNT:
            send_header(rz, ZACK, 0xFFFFFFFFu);
            goto again;
        case TIMEOUT:
            /* A sender that never spoke may have missed our header: it goes
             * again each time. One under way is slow to answer it. */
            repeat = !rz->zm.zmodem_requested || monotonic_ms() - rz->sent_at >= REPEAT_SILENT_MS;
            continue;
        default:
            continue;
        }
    }
    return ERROR;
}

/* OK when the session ended normally, ERROR otherwise. */
static int receive_session(rz_t *rz)
{
    for (;;) {
        size_t len = 0;
        int c = session_startup(rz, &len);
        if (c == ZCOMPL)
            return OK;
        if (c != ZFILE)
            return ERROR;
        io_mode(&rz->term, rz->in_fd, 3);
        switch (procheader(rz, len)) {
        case OK:
            break;
        case FILE_SKIPPED:
            log_info("Skipped");
            forget_file(&rz->file);
            rz->tryzhdrtype = ZSKIP;
            continue;
        default: /* a name pointing outside the store folder, or no memory */
            cancel(rz);
            return ERROR;
        }
        switch (receive_file(rz)) {
        case OK:
            rz->tryzhdrtype = ZRINIT;
            break;
        case FILE_SKIPPED:
            log_info("Skipped");
            rz->tryzhdrtype = ZSKIP;
            break;
        default:
            cancel(rz);
            remove_partial(rz);
            cancel(rz);
            return ERROR;
        }
        drop_saved(rz);
        forget_file(&rz->file);
    }
}

int zmodem_receive_line(const zmodem_line_t *line, const char *directory, long max_bytes,
                        zmodem_approver_cb approver, zmodem_tick_cb tick, zmodem_complete_cb complete,
                        void *user, int timeout)
{
    log_set_level(LOG_ERROR);
    if (!line || line->in_fd < 0 || line->out_fd < 0 || !directory || !*directory)
        return 128;
    rz_t *rz = calloc(1, sizeof *rz);
    if (!rz) {
        log_fatal("out of memory");
        return 128;
    }
    rz->storefd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rz->storefd < 0) {
        log_error("%s: %s", directory, strerror(errno));
        free(rz);
        return 128;
    }
    zm_init(&rz->zm, line->in_fd, line->out_fd, SUBPACKET_SIZE, timeout < 0, timeout > 0 ? 10 : 0, 0, 0,
            2400, 0, 0);
    if (timeout == 0)
        rz->zm.out.timeout_ms = 1000;
    rz->zm.reader.stop = line->stop;
    rz->in_fd = line->in_fd;
    rz->out_fd = line->out_fd;
    rz->directory = directory;
    rz->max_bytes = max_bytes > 0 ? max_bytes : ZMODEM_DEFAULT_MAX_BYTES;
    rz->attempts = timeout > 0 ? timeout : 1;
    rz->tryzhdrtype = ZRINIT;
    rz->approver = approver;
    rz->tick = tick;
    rz->complete = complete;
    rz->user = user;
    rz->file.fd = rz->file.dirfd = -1;

    int out_flags = fcntl(line->out_fd, F_GETFL);
    if (out_flags >= 0 && !(out_flags & O_NONBLOCK))
        fcntl(line->out_fd, F_SETFL, out_flags | O_NONBLOCK);
    rz->zm.baudrate = io_mode(&rz->term, rz->in_fd, 1);

    int result = receive_session(rz) == OK ? 0 : 128;

    zm_flush(&rz->zm);
    io_mode(&rz->term, rz->in_fd, 0);
    if (out_flags >= 0 && !(out_flags & O_NONBLOCK))
        fcntl(line->out_fd, F_SETFL, out_flags);
    log_info("%s", result ? "Transfer incomplete" : "Transfer complete");
    drop_saved(rz);
    forget_file(&rz->file);
    close(rz->storefd);
    free(rz);
    return result;
}

int zmodem_receive(const char *directory, zmodem_approver_cb approver, zmodem_tick_cb tick,
                   zmodem_complete_cb complete, unsigned reserved1, unsigned reserved2,
                   unsigned reserved3, void *user, int timeout)
{
    (void)reserved1;
    (void)reserved2;
    (void)reserved3;
    zmodem_line_t line = { STDIN_FILENO, STDOUT_FILENO, 0, NULL, NULL };
    return zmodem_receive_line(&line, directory, 0, approver, tick, complete, user, timeout);
}

#include "log.h"

#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Every transfer sets the level; transfers on other lines may run at once. */
static atomic_int log_level;

static struct {
    int quiet;
    int display_quiet;
    FILE *fp;
    log_lock_fn lock;
    void *udata;
} L;

static const char *const level_names[] = { "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL" };

void log_set_level(int level) { atomic_store_explicit(&log_level, level, memory_order_relaxed); }
int log_get_level(void) { return atomic_load_explicit(&log_level, memory_order_relaxed); }
void log_set_quiet(int quiet) { L.quiet = quiet; }
void log_set_display_quiet(int quiet) { L.display_quiet = quiet; }
void log_set_fp(FILE *fp) { L.fp = fp; }
void log_set_lock(log_lock_fn fn, void *udata) { L.lock = fn; L.udata = udata; }

static void lock(int on)
{
    if (L.lock)
        L.lock(L.udata, on);
}

/* Local time, with the date in front when full. */
static void stamp(char *buf, size_t len, int full)
{
    time_t t = time(NULL);
    struct tm tm;
    localtime_r(&t, &tm);
    size_t n = full ? strftime(buf, len, "%Y-%m-%d %H:%M:%S", &tm) : strftime(buf, len, "%H:%M:%S", &tm);
    buf[n] = '\0';
}

/* One line: prefix, message, line feed. A line end closing the message is
 * dropped and control bytes inside it (a file name the peer sent) are
 * written as \xNN, so that a message is always one line. */
static void emit(FILE *out, const char *prefix, const char *fmt, va_list ap)
{
    char small[512];
    va_list aq;
    va_copy(aq, ap);
    int n = vsnprintf(small, sizeof small, fmt, aq);
    va_end(aq);
    char *text = small;
    if (n >= (int)sizeof small) {
        text = malloc((size_t)n + 1);
        if (text)
            vsnprintf(text, (size_t)n + 1, fmt, ap);
        else
            text = small; /* cut short rather than lost */
    }
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        len--;
    fputs(prefix, out);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c == 0x7F)
            fprintf(out, "\\x%02X", c);
        else
            fputc(c, out);
    }
    fputc('\n', out);
    fflush(out);
    if (text != small)
        free(text);
}

/* The line to the console (unless quiet) and to the log file (if any). */
static void write_line(FILE *console, const char *console_prefix, const char *level, const char *file,
                       int line, const char *fmt, va_list ap)
{
    lock(1);
    if (console) {
        va_list aq;
        va_copy(aq, ap);
        emit(console, console_prefix, fmt, aq);
        va_end(aq);
    }
    if (L.fp) {
        char stampbuf[32], prefix[512];
        stamp(stampbuf, sizeof stampbuf, 1);
        snprintf(prefix, sizeof prefix, "%s %-5s %s:%d: ", stampbuf, level, file, line);
        emit(L.fp, prefix, fmt, ap);
    }
    lock(0);
}

void log_log(int level, const char *file, int line, const char *fmt, ...)
{
    if (level < log_get_level() || level < LOG_TRACE || level > LOG_FATAL)
        return;
    char stampbuf[16], prefix[512];
    stamp(stampbuf, sizeof stampbuf, 0);
    snprintf(prefix, sizeof prefix, "%s %-5s %s:%d: ", stampbuf, level_names[level], file, line);
    va_list ap;
    va_start(ap, fmt);
    write_line(L.quiet ? NULL : stderr, prefix, level_names[level], file, line, fmt, ap);
    va_end(ap);
}

void log_display(const char *file, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_line(L.display_quiet ? NULL : stdout, "", "DISPLAY", file, line, fmt, ap);
    va_end(ap);
}

/* Small levelled logger of the ZMODEM library. */
#ifndef ZMODEM_LOG_H
#define ZMODEM_LOG_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The order matters: log_log compares these values with the set level and uses them as index into
   its name table, so a new level needs its name at the same position there. */
enum { LOG_TRACE, LOG_DEBUG, LOG_INFO, LOG_WARN, LOG_ERROR, LOG_FATAL };

/* Called with lock 1 before a line is written and 0 after it, so the console and file copies of
   one line stay together. */
typedef void (*log_lock_fn)(void *udata, int lock);

void log_set_level(int level);
int log_get_level(void);
void log_set_quiet(int quiet);
void log_set_display_quiet(int quiet);
void log_set_fp(FILE *fp);
void log_set_lock(log_lock_fn fn, void *udata);

void log_log(int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void log_display(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define log_trace(...) log_log(LOG_TRACE, __FILE__, __LINE__, __VA_ARGS__)
#define log_debug(...) log_log(LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define log_info(...)  log_log(LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define log_warn(...)  log_log(LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define log_error(...) log_log(LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define log_fatal(...) log_log(LOG_FATAL, __FILE__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif

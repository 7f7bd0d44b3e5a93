/*
 * Sends trace text of the card library to one of three outputs, as long as a switch file exists.
 * The public trace calls test the switch through exists(), build their text and hand it to
 * output(), which picks the destination anew for each piece. g_folder steers both the switch test
 * and the place of csc.log, so choosing another folder also closes the open log.
 */
#include "calypso/Trace.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <syslog.h>
#include <unistd.h>

namespace {

std::string g_folder = CscTraceDefaultFolder;
FILE* g_log = nullptr; // csc.log, opened on first use and kept open

// Restores errno on every way out of a trace call.
struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

bool exists(const char* name)
{
    const std::string path = g_folder + "/" + name;
    return access(path.c_str(), R_OK) == 0;
}

void output(const char* text)
{
    if (exists("stdoutput")) {
        std::fputs(text, stderr);
        std::fflush(stderr);
        return;
    }
    if (exists("logfile")) {
        if (!g_log)
            g_log = std::fopen((g_folder + "/csc.log").c_str(), "a");
        // When csc.log cannot be opened the text is dropped rather than sent to the system log,
        // and the next call tries to open it again.
        if (g_log) {
            std::fputs(text, g_log);
            std::fflush(g_log);
        }
        return;
    }
    // The system log call must not be cut short by the process's alarm.
    sigset_t alarm, previous;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &previous);
    // The text is already formatted and may hold percent signs, so it goes in as an argument and
    // not as the format.
    syslog(LOG_USER | LOG_WARNING, "%s", text);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void header(const char* tag, const char* function)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char line[CscTraceMaxText + 1];
    // The leading line break sets the entry apart from the text before it. Nanoseconds are cut to
    // milliseconds: 7500000 shows as 007.
    snprintf(line, sizeof line, "\r\n%s,%03d [%s:%s]>", stamp, int(now.tv_nsec / 1000000), tag, function);
    output(line);
}

} // namespace

void CscTraceSetFolder(const std::string& folder)
{
    ErrnoKeeper keep;
    g_folder = folder.empty() ? CscTraceDefaultFolder : folder;
    if (g_log) {
        std::fclose(g_log);
        g_log = nullptr;
    }
}

const std::string& CscTraceFolder()
{
    return g_folder;
}

bool CscTraceOn(const char* sw)
{
    ErrnoKeeper keep;
    return exists(sw);
}

void CscTrace(const char* sw, const char* tag, const char* function, int, int withHeader, const char* format,
              ...)
{
    ErrnoKeeper keep;
    if (!exists(sw))
        return;
    char text[CscTraceMaxText + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (withHeader)
        header(tag, function);
    output(text);
}

void CscTraceHex(const char* sw, const uint8_t* bytes, int length)
{
    ErrnoKeeper keep;
    if (!exists(sw) || !bytes || length <= 0)
        return;
    std::string text;
    // Three characters per byte plus three for each break: 48 bytes need 144 + 6 = 150. The
    // CscTraceMaxText limit does not apply here.
    text.reserve(size_t(length) * 3 + size_t(length / 24) * 3);
    char cell[4];
    for (int i = 0; i < length; ++i) {
        snprintf(cell, sizeof cell, "%02X ", bytes[i]);
        text += cell;
        if ((i + 1) % 24 == 0)
            text += "\r\n\t";
    }
    output(text.c_str());
}

void CscTraceHexText(const char* sw, const char* tag, const char* function, const uint8_t* bytes, int length)
{
    ErrnoKeeper keep;
    if (!exists(sw) || !bytes)
        return;
    for (int at = 0; at < length; at += 8) {
        header(tag, function);
        std::string line;
        char cell[4];
        // Ten bytes give a line of eight and a line of two; a short line is not padded.
        const int end = at + 8 < length ? at + 8 : length;
        for (int i = at; i < end; ++i) {
            snprintf(cell, sizeof cell, "%02X", bytes[i]);
            line += cell;
            if (i - at == 3)
                line += ' ';
        }
        line += ' ';
        for (int i = at; i < end; ++i)
            line += std::isprint(bytes[i]) ? char(bytes[i]) : '.';
        output(line.c_str());
    }
}

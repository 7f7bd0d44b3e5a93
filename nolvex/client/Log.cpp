/*
 * Formats messages into one shared line and hands the finished text to the terminal's log. The hex
 * dump builds its lines in a buffer of its own and leaves the shared line alone.
 */
#include "Log.h"

#include <cstdarg>
#include <cstdio>

#include "hal/CLog.h"

namespace nfc {
namespace {

char g_line[1024];

} // namespace

void logErrorLine(const char* text)
{
    hal::CLog log;
    log << hal::CLog::LogLevel(7) << hal::CLog::LogLevel(3) << text << hal::CLog::endl;
}

void logInfoLine(const char* text)
{
    hal::CLog log;
    log << hal::CLog::LogLevel(7) << text << hal::CLog::endl;
}

void logError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Keeps at most 1023 characters and the terminator.
    std::vsnprintf(g_line, sizeof g_line, format, args);
    va_end(args);
    logErrorLine(g_line);
}

void logInfo(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_line, sizeof g_line, format, args);
    va_end(args);
    logInfoLine(g_line);
}

void logHexDump(const uint8_t* data, size_t length)
{
    if (!data)
        return;
    for (size_t start = 0; start < length; start += 16) {
        // Room for 16 bytes at three characters, the two-character separator and the terminator:
        // 51 in all.
        char line[16 * 3 + 2 + 1];
        size_t fill = 0;
        const size_t end = start + 16 < length ? start + 16 : length;
        for (size_t i = start; i < end; ++i) {
            std::snprintf(line + fill, sizeof line - fill, "%02X ", data[i]);
            // Moves on to the terminator just written, so the next piece overwrites it.
            fill += 3;
            // A line of exactly eight bytes gets no separator; 20 bytes give a line of 16 with one
            // and a line of 4 without.
            if (i - start == 7 && i + 1 < end) {
                std::snprintf(line + fill, sizeof line - fill, "- ");
                fill += 2;
            }
        }
        logInfoLine(line);
    }
}

} // namespace nfc

#include "Log.h"

#include <syslog.h>

#include <atomic>
#include <string_view>

#include "Clock.h"
#include "String.h"

namespace Log {

namespace {

struct LevelInfo {
    int priority;
    int mask;
    const char* color;
};

// Indexed by level; any other level is written as debug without a colour.
constexpr LevelInfo levels[] = {
    {LOG_ERR, LOG_UPTO(LOG_ERR), "\033[31m"},
    {LOG_WARNING, LOG_UPTO(LOG_WARNING), "\033[33m"},
    {LOG_INFO, LOG_UPTO(LOG_INFO), "\033[39m"},
    {LOG_DEBUG, LOG_UPTO(LOG_DEBUG), "\033[35m"},
};
constexpr LevelInfo otherLevel = {LOG_DEBUG, LOG_UPTO(LOG_DEBUG), ""};
constexpr const char* colorReset = "\033[39m";

// Written by open() only; atomics so that late re-opens stay well defined.
std::atomic<double> timeStart{0.0};
std::atomic<bool> colorEnable{false};

const LevelInfo& levelInfo(Level level)
{
    int index = static_cast<int>(level);
    return index >= 0 && index < 4 ? levels[index] : otherLevel;
}

// Whether the process's log mask lets the level through; setlogmask(0)
// only reads the mask.
bool passes(const LevelInfo& li)
{
    return (setlogmask(0) & LOG_MASK(li.priority)) != 0;
}

// One record: seconds prefix and the (coloured) message, handed to syslog as
// a value so that nothing in it is read as a conversion.
void record(Level level, const std::string& message)
{
    const LevelInfo& li = levelInfo(level);
    // Below the level: syslog would drop it, but only after the line is
    // built (and, without a log daemon, a connection attempt per line).
    if (!passes(li))
        return;
    double seconds = Clock::elapsedMillis(timeStart.load()) / 1000.0;
    std::string line = String::format("[%9.03f] ", seconds);
    // One record is one line: a line end closing the message is dropped, and
    // control bytes inside it (a name a peer sent) are shown escaped.
    std::string_view text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    const std::string shown = String::escapeControls(std::string(text));
    if (colorEnable.load())
        line.append(li.color).append(shown).append(colorReset);
    else
        line.append(shown);
    syslog(li.priority, "%s", line.c_str());
}

void vrecord(Level level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void vrecord(Level level, const char* format, va_list args)
{
    if (passes(levelInfo(level)))
        record(level, String::vformat(format, args));
}

} // namespace

bool open(const char* identity, bool toStderr, bool colors)
{
    openlog(identity, LOG_CONS | LOG_NDELAY | (toStderr ? LOG_PERROR : 0), LOG_LOCAL1);
    colorEnable = colors;
    timeStart = Clock::millis();
    return true;
}

bool enabled(Level level)
{
    return passes(levelInfo(level));
}

void setLevel(Level level)
{
    setlogmask(levelInfo(level).mask);
}

void print(Level level, const std::string& text)
{
    record(level, text);
}

void vprint(Level level, const char* format, va_list args)
{
    vrecord(level, format, args);
}

void printFormatted(Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vrecord(level, format, args);
    va_end(args);
}

#define LOG_LEVEL_FUNCTION(name, level)          \
    void name(const char* format, ...)           \
    {                                            \
        va_list args;                            \
        va_start(args, format);                  \
        vrecord(level, format, args);            \
        va_end(args);                            \
    }

LOG_LEVEL_FUNCTION(error, Error)
LOG_LEVEL_FUNCTION(warning, Warning)
LOG_LEVEL_FUNCTION(info, Info)
LOG_LEVEL_FUNCTION(debug, Debug)

#undef LOG_LEVEL_FUNCTION

} // namespace Log

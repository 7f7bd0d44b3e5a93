#pragma once
// Process-wide log to syslog (facility LOCAL1) with an optional copy on
// standard error; standard error alone when no log daemon listens or
// ULVO_LOG=stderr is set (never the console). Each record starts with the seconds since Log::open and,
// with colours on, carries the message in an ANSI colour chosen by level.
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace Log {

enum Level {
    Error = 0,
    Warning = 1,
    Info = 2,
    Debug = 3,  // any value outside 0-3 is written as debug
};

// Whether records go to standard error alone: ULVO_LOG=stderr is set or no
// log daemon listens on the system log socket (tried at each call).
bool stderrAlone();
// When records carry colour codes: when asked for (-c), or only when a copy
// on standard error goes to a terminal, never into a file or a pipe.
enum class Colours { Off, OnTerminal, On };
// `identity` must live for the whole run (syslog keeps the pointer).
bool open(const char* identity, bool toStderr, Colours colours);
// colors: Colours::On, else Off.
bool open(const char* identity, bool toStderr, bool colors);
void setLevel(Level level);
// Orsine's build: closes the connection to the system log.
bool close();
// Whether a record of that level is written at the current level.
bool enabled(Level level);

// The most bytes of message a record carries: a longer one is cut there,
// with its full size noted.
inline constexpr size_t MaxMessage = 4096;
// The message of a printf-style record, cut to MaxMessage bytes; only that
// much is ever held, however long the values.
std::string vformatMessage(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// The text as a record carries it: cut to MaxMessage bytes when longer.
std::string bounded(std::string_view text);

// Writes the text as it is; percent signs are never read as conversions.
void print(Level level, const std::string& text);

// printf-style core.
void vprint(Level level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void printFormatted(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// printf-style record after a fixed head (an object's tag such as "[Name] "),
// joined as text and never read as a format. A level that is off formats
// nothing.
void vprintAfter(Level level, std::string_view head, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// printf-style form of print; chosen only when there are values to format, so
// that print(level, "100%") stays literal.
template <typename... Args>
    requires(sizeof...(Args) > 0)
void print(Level level, const char* format, Args... args)
{
    printFormatted(level, format, args...);
}

void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace Log

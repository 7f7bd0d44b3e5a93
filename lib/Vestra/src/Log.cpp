#include "Log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
// Where records go: the system log (with its optional standard-error copy),
// or standard error alone when no log daemon listens or the environment asks
// for it. Never the console: without a daemon, syslog's console fallback
// opens, writes and closes /dev/console for every record.
std::atomic<bool> stderrOnly{false};
std::atomic<const char*> stderrIdentity{nullptr};

// Whether a log daemon accepts connections on the system log socket, tried
// as syslog does (datagram first, stream when the socket is of that kind).
bool syslogListening()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, _PATH_LOG, sizeof address.sun_path - 1);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const int error = errno;
        ::close(fd);
        if (result == 0)
            return true;
        if (error != EPROTOTYPE)
            return false;
    }
    return false;
}

// ULVO_LOG=stderr: the standard-error copy alone (runs and tests set it so
// that no record ever reaches the machine's log or console).
bool stderrRequested()
{
    const char* choice = std::getenv("ULVO_LOG");
    return choice != nullptr && std::strcmp(choice, "stderr") == 0;
}

// One record on standard error in the form syslog's copy has
// ("identity: record"), written with one call so that threads never mix lines.
void writeStderr(const std::string& line)
{
    const char* identity = stderrIdentity.load();
    std::string out = identity != nullptr ? identity : program_invocation_short_name;
    out.append(": ").append(line).push_back('\n');
    std::string_view rest = out;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        rest.remove_prefix(static_cast<size_t>(written));
    }
}

// A message longer than a record may carry: its first MaxMessage bytes and
// its full size. `text` holds at least one byte past the cut, so a UTF-8
// sequence that would be split (the next byte continues it) is left out whole.
std::string cut(std::string_view text, size_t total)
{
    const size_t end = String::utf8Boundary(text, MaxMessage);
    return std::string(text.substr(0, end)) + " ... (cut, " + std::to_string(total) + " bytes)";
}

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
// a value so that nothing in it is read as a conversion. `bounded`: the
// message was cut to size when it was formatted.
void record(Level level, const std::string& message, bool bounded = false)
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
    std::string kept;
    if (!bounded && text.size() > MaxMessage) {
        kept = cut(text, text.size());
        text = kept;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    const std::string shown = String::escapeControls(std::string(text));
    if (colorEnable.load())
        line.append(li.color).append(shown).append(colorReset);
    else
        line.append(shown);
    if (stderrOnly.load())
        writeStderr(line);
    else
        syslog(li.priority, "%s", line.c_str());
}

void vrecord(Level level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void vrecord(Level level, const char* format, va_list args)
{
    if (passes(levelInfo(level)))
        record(level, vformatMessage(format, args), true);
}

} // namespace

std::string bounded(std::string_view text)
{
    return text.size() > MaxMessage ? cut(text, text.size()) : std::string(text);
}

std::string vformatMessage(const char* format, va_list args)
{
    // One byte more than is kept, to see whether the cut splits a character.
    char buffer[MaxMessage + 2];
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(buffer, sizeof buffer, format, again);
    va_end(again);
    if (length <= 0)
        return {};
    const auto size = static_cast<size_t>(length);
    if (size <= MaxMessage)
        return std::string(buffer, size);
    return cut(std::string_view(buffer, MaxMessage + 1), size);
}

bool stderrAlone()
{
    return stderrRequested() || !syslogListening();
}

bool open(const char* identity, bool toStderr, bool colors)
{
    return open(identity, toStderr, colors ? Colours::On : Colours::Off);
}

bool open(const char* identity, bool toStderr, Colours colours)
{
    // Without a listening daemon the records go to standard error, whatever
    // the switch: there is nowhere else to keep them but the console.
    if (stderrAlone()) {
        closelog();
        stderrIdentity = identity;
        stderrOnly = true;
    } else {
        openlog(identity, LOG_CONS | LOG_NDELAY | (toStderr ? LOG_PERROR : 0), LOG_LOCAL1);
        stderrOnly = false;
    }
    colorEnable = colours == Colours::On ||
                  (colours == Colours::OnTerminal && (toStderr || stderrOnly) && isatty(STDERR_FILENO) == 1);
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

void vprintAfter(Level level, std::string_view head, const char* format, va_list args)
{
    if (!passes(levelInfo(level)))
        return;
    std::string message(head);
    message += vformatMessage(format, args);
    record(level, message, true);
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

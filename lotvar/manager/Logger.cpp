/*
 * Sends every Qt message through one handler, which formats it once and writes it to the system
 * log, standard error or both. The handler and the setters share one mutex, so outputs, pattern
 * and filter rules do not change in the middle of a record. Creating the single logger sets the
 * defaults and installs the handler, so instance() has to be called once before messages take this
 * path.
 */
#include "manager/Logger.h"

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <syslog.h>

#include "Log.h"

namespace manager {

namespace {

// Indexed by Level, so the order must follow the enum. Qt lets the last matching rule win:
// "*=true" has to stand first, with the exceptions after it.
const char* const RulesByLevel[] = {
    "*=true\n*.warning=false\n*.info=false\n*.debug=false\nqt.*=false",
    "*=true\n*.info=false\n*.debug=false\nqt.*=false",
    "*=true\n*.debug=false\nqt.*=false",
    "*=true\nqt.*=false",
    "*=true",
};

const char* const PlainPattern =
    "%{if-fatal}%{function} at %{file}:%{line} (%{pid}:%{threadid}:%{qthreadptr}) - %{endif}%{message}";

// Standard error lines carry no level word, so there the colour is what tells a warning from an
// error. Code 39 restores the default text colour.
const char* const ColorPattern =
    "%{if-category}[%{category}] %{endif}"
    "%{if-info}%{message}%{endif}"
    "%{if-warning}\x1b[33m%{message}\x1b[39m%{endif}"
    "%{if-debug}\x1b[35m%{message}\x1b[39m%{endif}"
    "%{if-critical}\x1b[31m%{message}\x1b[39m%{endif}"
    "%{if-fatal}%{function} at %{file}:%{line} (%{pid}:%{threadid}:%{qthreadptr}) - "
    "\x1b[31m%{message}\x1b[39m%{endif}";

// Each format takes a double and then a string, in the order handler passes them; 12.5 seconds
// prints as "[   12.500]".
struct SyslogFormat {
    int priority;
    const char* format;
};

SyslogFormat syslogFormat(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return {LOG_DEBUG, "[%9.03f] [debug] %s"};
    case QtInfoMsg:
        return {LOG_INFO, "[%9.03f] %s"};
    case QtWarningMsg:
        return {LOG_WARNING, "[%9.03f] [warning] %s"};
    case QtCriticalMsg:
        return {LOG_CRIT, "[%9.03f] [error] %s"};
    case QtFatalMsg:
        break;
    }
    return {LOG_ERR, "[%9.03f] [fatal] %s"};
}

// Must not log: it runs inside the message handler's lock.
void handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    Logger& logger = Logger::instance();
    {
        std::lock_guard<std::mutex> lock(logger.getMutex());
        // A record carries a few KB at most: a longer message is cut, with its size.
        const QByteArray full = qFormatLogMessage(type, context, text).toUtf8();
        // The limit is measured in UTF-8 bytes, not in characters.
        const QByteArray line = full.size() > int(Log::MaxMessage)
                                    ? QByteArray::fromStdString(Log::bounded(std::string_view(full.constData(), full.size())))
                                    : full;
        // The real-time clock can be set while the service runs, so this time may jump or even go
        // negative.
        const double t = (realtimeMillis() - logger.getStartTime()) / 1000.0;
        if (logger.getSyslog()) {
            const SyslogFormat f = syslogFormat(type);
            syslog(f.priority, f.format, t, line.constData());
        }
        if (logger.getStderr())
            std::fprintf(stderr, "[%9.03f] %s\n", t, line.constData());
    }
    // Comes last, so the fatal record is already written when the process ends.
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

double realtimeMillis()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // 2 s and 500000000 ns give 2500 ms.
    return (double(now.tv_sec) * 1e9 + double(now.tv_nsec)) / 1e6;
}

Logger& Logger::instance()
{
    static Logger* const logger = new Logger;  // never destroyed: threads may log until exit
    return *logger;
}

Logger::Logger() : m_startTime(realtimeMillis())
{
    setColor(false);
    setLevel(Info);
    // Installed last: the handler calls instance(), which must not be entered again while its
    // static is still being initialised.
    qInstallMessageHandler(handler);
}

void Logger::setLevel(Level level)
{
    // The level indexes RulesByLevel, so a value cast from outside the enum has to stop here.
    if (level < Error || level > All)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    QLoggingCategory::setFilterRules(RulesByLevel[level]);
}

void Logger::setLevel(int level)
{
    switch (level) {
    case Error:
    case Warning:
    case Debug:
    case All:
        // The cast selects the other overload; a plain int would call this one again without end.
        setLevel(Level(level));
        break;
    default:
        setLevel(Info);
        break;
    }
}

void Logger::setSyslog(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_syslog = on;
}

void Logger::setStderr(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stderr = on;
}

// Takes no lock itself: both setters lock the mutex, and it is not recursive.
void Logger::setOutputs(bool syslog, bool toStderr)
{
    // syslog() would try /dev/log again for every record and keep none.
    const bool instead = syslog && Log::stderrAlone();
    // With the system log asked for but not to be had, (true, false) becomes syslog off and stderr
    // on; with (false, false) both stay off.
    setSyslog(syslog && !instead);
    setStderr(toStderr || instead);
}

void Logger::setColor(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    qSetMessagePattern(on ? ColorPattern : PlainPattern);
}

} // namespace manager

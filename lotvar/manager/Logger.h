#pragma once
// The service's log output: Qt's message handler, writing every message with
// the seconds since start to the system log and, when asked, to standard
// error. The level works through Qt's logging-category filter rules, colours
// through the message pattern.
#include <mutex>

namespace manager {

class Logger {
public:
    enum Level { Error = 0, Warning = 1, Info = 2, Debug = 3, All = 4 };

    // The one logger; the first call installs the message handler.
    static Logger& instance();

    // A Level outside 0..4 changes nothing.
    void setLevel(Level level);
    // 0, 1, 3 and 4 are their levels; every other value means Info.
    void setLevel(int level);
    void setSyslog(bool on);
    void setStderr(bool on);
    // The outputs the settings ask for, where they can be had: with
    // ULVO_LOG=stderr in the environment or no log daemon listening on
    // /dev/log, the system log's records go to standard error instead.
    void setOutputs(bool syslog, bool toStderr);
    void setColor(bool on);

    std::mutex& getMutex() { return m_mutex; }
    bool getSyslog() const { return m_syslog; }
    bool getStderr() const { return m_stderr; }
    double getStartTime() const { return m_startTime; }

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger();

    // Serialises the handler and the setters; worker threads log too.
    std::mutex m_mutex;
    bool m_syslog = true;
    bool m_stderr = false;
    double m_startTime = 0;
};

// Milliseconds of the real-time clock, the logger's time base.
double realtimeMillis();

} // namespace manager

#pragma once
// A stream-style log line of the terminal: one syslog record per object.
// The last level inserted is the record's priority (syslog numbers).
#include <string>

namespace hal {

class CLog {
public:
    enum LogLevel { LOG_LEVEL_ERROR = 3, LOG_LEVEL_WARNING = 4, LOG_LEVEL_INFO = 6, LOG_LEVEL_DEBUG = 7 };

    CLog() = default;
    ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    CLog& operator<<(LogLevel level);
    CLog& operator<<(const char* text);
    CLog& operator<<(const std::string& text);
    CLog& operator<<(long value);
    CLog& operator<<(CLog& (*manipulator)(CLog&)) { return manipulator(*this); }

    // Ends the line: the record is written (once per object).
    static CLog& endl(CLog& log);

private:
    void flush();

    int m_level = LOG_LEVEL_INFO;
    std::string m_text;
    bool m_written = false;
};

} // namespace hal

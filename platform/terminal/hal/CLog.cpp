/*
 * Gathers inserted pieces into one text and hands it over once, at endl or else in the destructor.
 */
#include "hal/CLog.h"

#include <syslog.h>

#include "PlatformHooks.h"

namespace hal {

CLog::~CLog()
{
    if (!m_text.empty())
        flush();
}

CLog& CLog::operator<<(LogLevel level)
{
    m_level = level;
    return *this;
}

CLog& CLog::operator<<(const char* text)
{
    if (text)
        m_text += text;
    return *this;
}

CLog& CLog::operator<<(const std::string& text)
{
    m_text += text;
    return *this;
}

CLog& CLog::operator<<(long value)
{
    m_text += std::to_string(value);
    return *this;
}

CLog& CLog::endl(CLog& log)
{
    log.flush();
    return log;
}

void CLog::flush()
{
    // Text inserted after the first flush is not written.
    if (m_written)
        return;
    m_written = true;
    // An installed sink replaces syslog, so the record goes to one of them.
    if (const auto& sink = platform::hooks().logSink)
        sink(m_level, m_text);
    else
        syslog(m_level, "%s", m_text.c_str());
    m_text.clear();
}

} // namespace hal

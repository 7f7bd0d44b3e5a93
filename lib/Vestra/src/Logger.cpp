#include "Logger.h"


Logger::Logger(const std::string& name) : m_name(name) {}

void Logger::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    // The name is joined as text, never as part of the format.
    Log::vprintAfter(level, "[" + m_name + "] ", format, args);
    va_end(args);
}

#include "Logger.h"

#include "String.h"

Logger::Logger(const std::string& name) : m_name(name) {}

void Logger::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    std::string message = String::vformat(format, args);
    va_end(args);
    // The name is joined as text, never as part of the format.
    Log::print(level, "[" + m_name + "] " + message);
}

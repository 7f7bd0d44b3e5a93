#pragma once
// Base class giving an object log calls tagged "[name] ".
#include <string>

#include "Log.h"

class Logger {
public:
    explicit Logger(const std::string& name);
    virtual ~Logger() = default;

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    std::string m_name;
};

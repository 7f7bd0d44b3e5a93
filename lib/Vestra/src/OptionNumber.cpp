#include "OptionNumber.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

std::optional<long> optionNumber(const char* option, const char* text, long min, long max)
{
    // strtol skips blanks and takes '+': only an optional '-' and digits here.
    const char* digits = *text == '-' ? text + 1 : text;
    bool number = *digits != '\0';
    for (const char* c = digits; *c != '\0'; ++c)
        number = number && *c >= '0' && *c <= '9';
    errno = 0;
    const long value = number ? std::strtol(text, nullptr, 10) : 0;
    if (!number || errno == ERANGE || value < min || value > max) {
        std::fprintf(stderr, "%s: expected a number from %ld to %ld\n", option, min, max);
        return std::nullopt;
    }
    return value;
}

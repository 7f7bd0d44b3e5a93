#include "ClockForm.h"

#include <cctype>
#include <stdexcept>

namespace Vaduzided {

namespace {

int number(const std::string& text, size_t at, size_t length)
{
    return std::stoi(text.substr(at, length));
}

} // namespace

void checkClockText(const std::string& text)
{
    const std::string form = "expected YYYYMMDDTHHMMSS+HHMM, got '" + text + "'";
    if (text.size() != 20)
        throw std::out_of_range("Clock text has " + std::to_string(text.size()) + " characters; " + form);
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        const bool ok = i == 8 ? text[i] == 'T' : i == 15 ? (text[i] == '+' || text[i] == '-') : digit;
        if (!ok)
            throw std::out_of_range("Clock text is not in the form; " + form);
    }
    const struct {
        size_t at;
        int low, high;
        const char* name;
    } fields[] = {{4, 1, 12, "month"}, {6, 1, 31, "day"}, {9, 0, 23, "hour"}, {11, 0, 59, "minute"},
                  {13, 0, 59, "second"}};
    for (const auto& f : fields) {
        const int value = number(text, f.at, 2);
        if (value < f.low || value > f.high)
            throw std::out_of_range(std::string("Clock text has ") + f.name + " " + std::to_string(value) +
                                    " out of range; " + form);
    }
}

} // namespace Vaduzided

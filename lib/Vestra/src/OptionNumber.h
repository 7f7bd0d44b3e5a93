#pragma once
// A number given to an option of a program that reads its own options.
#include <optional>

// The whole text a decimal number within [min, max]. Else none, and a message
// naming the option and the range has been printed on standard error: no
// value wraps or is cut into range.
std::optional<long> optionNumber(const char* option, const char* text, long min, long max);

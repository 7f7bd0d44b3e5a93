// The message groups of the IO board's protocol (a request's first byte);
// for the LPC driver's own units.
#pragma once

#include <cstdint>

enum LpcGroup : uint8_t {
    SYSTEM = 0, POWER = 1, DISPLAY = 2, BUZZER = 3, CASE = 4, AUDIO = 5, LED = 6, GPIO = 7, SCREEN = 8,
    SERIAL = 9, PRINTER = 10, BOOT = 12,
};

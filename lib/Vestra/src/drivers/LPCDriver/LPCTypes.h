#pragma once
// Argument types of the IO board's command set, as the board numbers them.
#include <array>
#include <cstdint>

enum LPCPeripheral : uint8_t {
    usbHub = 0, mPCIe1 = 1, mPCIe2 = 2, display = 3, touch = 4, ftdi = 5, usbHost1 = 6, usbHost2 = 7,
    rfidReader = 8, printer = 9, qrReader = 10, gpPort1 = 11, gpPort2 = 12, gpPort3 = 13, gpPort4 = 14,
};

// The five hardware status bytes in the order the board sends them.
using LPCHWStatus = std::array<uint8_t, 5>;

// 0 off, nonzero on, 2 idle.
using LPCScreenStatus = uint8_t;
// Index into the board's font table.
using LPCScreenFont = uint8_t;
// Horizontal (0 left, 1 centre, 2 right) + 16 x vertical (0 top, 1 middle, 2 bottom).
using LPCScreenAlignment = uint8_t;

enum LPCSerialProtocol : uint8_t { RS232 = 0, RS485 = 1 };
enum LPCSerialDuplex : uint8_t { HalfDuplex = 0, FullDuplex = 1 };

// Colour: red bits 0-7, green 8-15, blue 16-23; duration in milliseconds.
struct LPCLEDStep {
    uint32_t color;
    uint32_t duration;
};

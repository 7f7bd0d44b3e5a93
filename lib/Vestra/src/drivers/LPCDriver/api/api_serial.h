#pragma once
// Serial-device adapter of the IO-board link over the in-house SerialPort:
// 8 data bits, 1 stop bit, no parity, raw input, 1000 ms read time-out.
#include <stdint.h>

class SerialPort;

#define API_SERIAL_READ_TIMEOUT_MS 1000

int API_serial_open(SerialPort* dev, const char* name, int baud, int dataBits, int stopBits, int parity);
void API_serial_close(SerialPort* dev);
// 1 when the byte was written, else 0.
int API_serial_write(SerialPort* dev, uint8_t byte);
// Writes `length` bytes, in one system call unless the device takes fewer;
// the number written (short on an error).
uint16_t API_serial_writeBytes(SerialPort* dev, const uint8_t* data, uint16_t length);
// The byte (0..255), or -1 when none came within the read time-out.
int API_serial_read(SerialPort* dev);

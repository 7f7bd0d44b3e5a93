/*
 * Passes the link's open, close, read and write calls to a SerialPort and reports success as 1 or
 * 0. The block write adds the one piece of logic, a loop that goes on after a partial write.
 */
#include "api_serial.h"

#include "SerialPort.h"

#include <cassert>

int API_serial_open(SerialPort* dev, const char* name, int baud, int dataBits, int stopBits, int parity)
{
    assert(dev != nullptr);
    assert(name != nullptr);
    return dev->open(name, baud, API_SERIAL_READ_TIMEOUT_MS, dataBits, stopBits, parity) ? 1 : 0;
}

void API_serial_close(SerialPort* dev)
{
    assert(dev != nullptr);
    dev->close();
}

int API_serial_write(SerialPort* dev, uint8_t byte)
{
    return dev->write(byte) ? 1 : 0;
}

uint16_t API_serial_writeBytes(SerialPort* dev, const uint8_t* data, uint16_t length)
{
    uint16_t done = 0;
    // Each pass writes at least one byte or stops.
    while (done < length) {
        const size_t n = dev->writeBytes(data + done, length - done);
        // Zero means no progress, so going on could spin forever.
        if (n == 0)
            break;
        done = uint16_t(done + n);
    }
    return done;
}

int API_serial_read(SerialPort* dev)
{
    return dev->read();
}

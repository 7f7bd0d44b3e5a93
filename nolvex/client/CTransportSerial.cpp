/*
 * Maps the transport calls onto a serial port that starts at 115200 baud. Line settings are made
 * while the port is closed, so a speed change closes and reopens it, and m_opened follows the
 * result of the latest open.
 */
#include "CTransportSerial.h"

#include <cstring>
#include <string>

namespace nfc {

CTransportSerial::CTransportSerial(hal::CSerial::SerialPorts port) : m_serial(port)
{
    m_serial.setFlow(0);
    m_serial.setBaud(hal::CSerial::BaudRate(115200));
    m_serial.setMode(8);
    m_serial.setICT(0);
    m_opened = m_serial.open(false);
}

bool CTransportSerial::send(const uint8_t* data, uint32_t length)
{
    // A failed flush ends the call before a byte of the packet is sent.
    if (!m_serial.flush(true, false))
        return false;
    return m_serial.send(data, length);
}

uint32_t CTransportSerial::recv(uint8_t* buffer, uint32_t maximum)
{
    std::string text;
    m_serial.receive(&text, maximum);
    // Caps the copy at the caller's buffer size; a receive that yields no text gives 0.
    const size_t n = text.size() < maximum ? text.size() : maximum;
    std::memcpy(buffer, text.data(), n);
    return uint32_t(n);
}

bool CTransportSerial::setRecvTimeout(uint32_t ms)
{
    // The port takes a signed int, so larger values are capped: 0xFFFFFFFF becomes 0x7FFFFFFF,
    // about 24.8 days, instead of turning negative.
    m_serial.setTimeout(ms > 0x7FFFFFFFu ? 0x7FFFFFFF : int(ms));
    return true;
}

bool CTransportSerial::setSpeed(ESpeed speed)
{
    // From here the port is closed; if the reopen fails, m_opened turns false and the transport
    // stays unusable. A speed outside the two known values reopens at the old baud rate.
    m_serial.close();
    if (speed == SPEED_230400)
        m_serial.setBaud(hal::CSerial::BaudRate(230400));
    else if (speed == SPEED_115200)
        m_serial.setBaud(hal::CSerial::BaudRate(115200));
    m_opened = m_serial.open(false);
    return m_opened;
}

} // namespace nfc

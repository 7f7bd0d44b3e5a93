#include "Orsine.h"

#include <cstdarg>

#include "Thread.h"

Orsine::Orsine(Config& config) : m_config(config), m_protocol(m_serial) {}

void Orsine::run()
{
    initSerial();
    initRFID();
    for (;;)
        handleIncomingCommand();
}

void Orsine::initSerial()
{
    openSerial(true);
}

bool Orsine::openSerial(bool announce)
{
    const std::string device = m_config.device();
    const int baud = m_config.baud();
    if (announce)
        log(Log::Info, "Opening serial device : %s @ %d", device.c_str(), baud);
    // 8N1, no flow control, reads wait for the first byte.
    if (!m_serial.open(device, baud, -1, 8, 1, 0)) {
        if (announce)
            log(Log::Error, "ERROR %s'", m_serial.errorStr().c_str());
        return false;
    }
    m_serial.setLowLatency(true);
    // The port opened with blocking reads: the protocol must set its own
    // byte timeout again, also after a reopen at a new rate.
    m_protocol.setTimeout(-1);
    if (announce || !m_lineAnnounced) {
        log(Log::Info, "Listening on : %s", device.c_str());
        log(Log::Info, "Waiting for commands.");
    }
    m_lineAnnounced = true;
    return true;
}

void Orsine::lineHungUp()
{
    m_serial.close();
    // Once per loss (until a command comes again): a line that opens and
    // hangs up again at once is not logged on every pass.
    if (m_lineLost)
        return;
    log(Log::Warning, "Line %s hung up; reopening it.", m_config.device().c_str());
    m_lineLost = true;
    m_lineAnnounced = false;
}

void Orsine::initRFID()
{
    log(Log::Info, "Opening RFID reader device : local");
    if (!m_reader.open("local", 115200)) {
        Log::error("ERROR: %d %s", m_reader.error().code(), m_reader.error().what().c_str());
        return;
    }
    // The greeting: the LEDs light up one after the other and go out again.
    const int leds = m_reader.numberOfLEDs();
    uint8_t mask = 0;
    for (int i = 0; i < leds; ++i) {
        mask = uint8_t(mask | (1u << i));
        m_reader.setLEDs(mask);
        Thread::sleep(60);
    }
    Thread::sleep(200);
    for (int i = leds - 1; i >= 0; --i) {
        mask = uint8_t(mask & ~(1u << i));
        m_reader.setLEDs(mask);
        Thread::sleep(60);
    }
}

void Orsine::handleIncomingCommand()
{
    if (m_serial.getUnderlying() < 0) {
        // No line: nothing can arrive; wait, then try to open it again
        // (quietly: the first failure has been logged).
        Thread::sleep(CLOSED_LINE_PAUSE);
        openSerial(false);
        return;
    }
    Message message;
    if (!m_protocol.receive(message, RECEIVE_TIMEOUT)) {
        // End of file on a tty is a hang-up: every later read would return
        // at once with nothing.
        if (m_serial.hungUp())
            lineHungUp();
        return;
    }
    m_lineLost = false;
    const int code = message.popInt(Z2151::TagCommand);
    const auto handler = m_commandHandlers.find(code);
    if (handler == m_commandHandlers.end()) {
        Log::error("ERROR: unknown command : %d", code);
        sendError(Protocol::UnknownCommand);
        return;
    }
    (this->*handler->second)(message);
}

void Orsine::sendOK()
{
    sendError(Protocol::Done);
}

void Orsine::sendError(Protocol::Result result)
{
    Message answer;
    answer.pushInt(Z2151::TagResult, 1, result);
    m_protocol.transmit(answer);
}

void Orsine::sendResult(bool done, Protocol::Result failure)
{
    sendError(done ? Protocol::Done : failure);
}

void Orsine::log(Log::Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Log::vprint(level, ("[Orsine] " + std::string(format)).c_str(), args);
    va_end(args);
}

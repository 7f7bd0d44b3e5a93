/*
 * Turns method calls into numbered request messages on a serial link and decodes the answers. A
 * caller's group, sub-command and argument bytes become one request, which executeRPC() sends
 * before waiting on m_queue. Meanwhile a background thread polls the device and feeds the bytes to
 * the API layer, whose callback queues responses and hands indications to the registered handler.
 * m_requestLock keeps one exchange at a time, and ID and sequence number tie a response to its
 * request. open() sets up the link and the thread the exchange needs; close() stops the thread
 * before it releases the link.
 */
#include "LPCDriver.h"
#include "LPCGroup.h"

#include "Log.h"
#include "String.h"
#include "api/api_serial.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Bits 8 to 15; the cast drops what lies above, so 0x12345 gives 0x23. With lo() it splits a
// 16-bit argument, high byte first.
uint8_t hi(unsigned value)
{
    return uint8_t(value >> 8);
}

uint8_t lo(unsigned value)
{
    return uint8_t(value);
}

// Reads two bytes, the more significant first: 0x12, 0x34 gives 0x1234. The caller must have
// checked that the message reaches past at + 1, which the minSize of query() is for.
unsigned be16(const API_Message_t& m, int at)
{
    return unsigned(m.Data[at]) << 8 | m.Data[at + 1];
}

} // namespace

// --- wake-up pipe --------------------------------------------------------------

LPCDriver::WakePipe::WakePipe()
{
    // Non-blocking ends are what let drain() stop at an empty pipe. If the pipe cannot be made,
    // both ends are -1: signal() and drain() do nothing, poll() ignores the negative descriptor,
    // and close() then waits for the receive thread's current poll to run out.
    if (pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        m_fds[0] = m_fds[1] = -1;
}

LPCDriver::WakePipe::~WakePipe()
{
    for (int fd : m_fds)
        if (fd >= 0)
            ::close(fd);
}

void LPCDriver::WakePipe::signal()
{
    const uint8_t byte = 1;
    // Only an interrupted write is repeated. A full pipe also fails the write, but then unread
    // bytes already make the read end ready.
    while (m_fds[1] >= 0 && ::write(m_fds[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

void LPCDriver::WakePipe::drain()
{
    uint8_t buffer[16];
    // Reads until nothing is left, however many signals piled up; the empty pipe ends the loop
    // with an error instead of blocking.
    while (m_fds[0] >= 0 && ::read(m_fds[0], buffer, sizeof buffer) > 0) {
    }
}

// --- life cycle ----------------------------------------------------------------

LPCDriver::LPCDriver() : m_thread(&LPCDriver::threadFunction, this), m_queue(QueueCapacity) {}

LPCDriver::~LPCDriver()
{
    close();
}

// Closes an open link first, so it can be called again for another device or speed. Success means
// that both the link and the receive thread are up.
LPCDriver::ErrorCode LPCDriver::open(const std::string& device, int baud)
{
    close();
    if (!API_init(&m_link, &m_serial, device.c_str(), baud, &LPCDriver::messageReceivedCallback, this)) {
        log("Failed to open %s: %s", device.c_str(), m_serial.errorStr().c_str());
        return OpenFailed;
    }
    // A byte left in the pipe would make each receive() return before it reads the device.
    m_wake.drain();
    if (!m_thread.run(this)) {
        // m_open is still false here, so close() would not release the link; it has to be done on
        // the spot.
        API_uninit(&m_link);
        return OpenFailed;
    }
    m_open = true;
    return Success;
}

// May be called repeatedly, also when nothing is open. The thread is joined before API_uninit()
// because receive() uses m_link and m_serial until it ends.
LPCDriver::ErrorCode LPCDriver::close()
{
    if (m_thread.running()) {
        m_thread.terminate();
        // Ends a poll in progress, so that the join need not wait for the read timeout.
        m_wake.signal();
        m_thread.join();
        // Drained only after the join: earlier, it could take the wake-up byte before the thread's
        // poll has seen it.
        m_wake.drain();
    }
    // The exchange lets just one call see true, so the link is released once for each successful
    // open().
    if (m_open.exchange(false))
        API_uninit(&m_link);
    return Success;
}

void LPCDriver::registerEventHandler(EventHandler handler, void* user)
{
    // Handler and user pointer change under one lock, so dispatchEvent() cannot pair a new handler
    // with the old pointer.
    std::lock_guard lock(m_handlerLock);
    m_eventHandler = handler;
    m_eventUser = user;
}

// --- receive path --------------------------------------------------------------

void LPCDriver::threadFunction(void* driver)
{
    auto* self = static_cast<LPCDriver*>(driver);
    // The flag is looked at between passes, so stopping takes as long as the current receive(),
    // including any event handler it is running.
    while (!self->m_thread.terminated(0))
        self->receive();
}

// One pass: waits for bytes or the wake-up, and feeds what arrived. The
// device is only read when poll says it has data, so the read never blocks.
void LPCDriver::receive()
{
    pollfd fds[2] = {{m_serial.getUnderlying(), POLLIN, 0}, {m_wake.readFd(), POLLIN, 0}};
    // Timeout, poll error and wake-up all just end the pass; threadFunction() then checks whether
    // to stop. The wake-up byte is left unread for close() to drain.
    if (poll(fds, 2, API_SERIAL_READ_TIMEOUT_MS) <= 0 || fds[1].revents)
        return;
    if (fds[0].revents & POLLIN) {
        uint8_t buffer[HDLC_BUFFER_SIZE];
        const ssize_t n = ::read(fds[0].fd, buffer, sizeof buffer);
        if (n > 0)
            API_receive(&m_link, buffer, uint16_t(n));
    } else if (fds[0].revents) {
        // A line without a peer (hang-up) polls ready at once; idle a little
        // rather than spin, still waking for close().
        poll(&fds[1], 1, 20);
    }
}

// Entry point from the API layer; user is the driver that open() passed to API_init(). Responses
// go to the thread waiting in executeRPC(), indications to the event handler. Other types,
// requests included, are only reported on standard output.
void LPCDriver::messageReceivedCallback(API_Message_t* message, void* user)
{
    auto* self = static_cast<LPCDriver*>(user);
    switch (message->Type) {
    case API_TYPE_RESPONSE:
        self->handleResponse(*message);
        break;
    case API_TYPE_INDICATION:
        self->log("Indication received");
        self->log(*message);
        self->dispatchEvent(LPCEvent::create(*message));
        break;
    default:
        std::printf("Invalid message type received\n");
        std::fflush(stdout);
        break;
    }
}

void LPCDriver::handleResponse(const API_Message_t& message)
{
    log("Response received");
    log(message);
    // A response dropped here looks to the waiting caller like none at all: its wait times out and
    // the request is sent again.
    if (!m_queue.send(message))
        log("Response queue full, response dropped");
}

// Copies handler and pointer under the lock but calls outside it, so a handler may itself call
// registerEventHandler(). In return, a handler replaced at that moment can still get one last
// event. The call holds up the receive path, so a handler that waits for a command's response
// waits for something that cannot arrive until it returns.
void LPCDriver::dispatchEvent(const LPCEvent& event)
{
    EventHandler handler;
    void* user;
    {
        std::lock_guard lock(m_handlerLock);
        handler = m_eventHandler;
        user = m_eventUser;
    }
    if (handler)
        handler(event, user);
}

// --- exchange ------------------------------------------------------------------

bool LPCDriver::awaitResponse(const API_Message_t& request, API_Message_t& response)
{
    // Each receive gets the full timeout again, so stale responses lengthen the wait. They are
    // left from earlier requests that were given up or answered twice, and can be discarded since
    // no other caller is waiting.
    while (m_queue.receive(m_timeout.load(), response)) {
        if (response.ID == request.ID && response.SeqNo == request.SeqNo)
            return true;
        log("Discarding response ID %u SeqNo %u", response.ID, response.SeqNo);
    }
    return false;
}

// Sends the request and waits for its response, up to m_attempts times. A matching response ends
// the exchange at once, even when it carries an error code: only silence and failed sends are
// retried. Otherwise the result tells how the last attempt failed, or is Timeout when m_attempts
// allows none.
LPCDriver::ErrorCode LPCDriver::executeRPC(API_Message_t& request, API_Message_t& response)
{
    // Held over all attempts: a second caller would otherwise take responses meant for the first
    // from the shared queue and discard them.
    std::lock_guard lock(m_requestLock);
    ErrorCode result = Timeout;
    for (int attempt = 1; attempt <= m_attempts; ++attempt) {
        log("Send request");
        log(request);
        // The same message goes out each time with its sequence number unchanged, so a late
        // response to the first attempt also settles the second. API_send() returns 0 for failure.
        if (API_send(&m_link, &request) == 0)
            result = SendFailed;
        else if (awaitResponse(request, response))
            return ErrorCode(response.Error);
        else
            result = Timeout;
        Log::warning("Response timeout. Re-transmitting message (attempt %d of %d)", attempt, m_attempts);
        Thread::sleep(1);
    }
    return result;
}

API_Message_t LPCDriver::makeRequest(uint8_t group, uint8_t sub, std::initializer_list<uint8_t> args)
{
    // The explicit vector selects the overload below; args passed on as it is would call this one
    // again.
    return makeRequest(group, sub, std::vector<uint8_t>(args));
}

// Arguments beyond the payload's room are cut; callers keep within it.
API_Message_t LPCDriver::makeRequest(uint8_t group, uint8_t sub, const std::vector<uint8_t>& args)
{
    API_Message_t request{};
    request.ID = group;
    request.Type = API_TYPE_REQUEST;
    request.Error = API_ERROR_NONE;
    request.SeqNo = m_sequence.next();
    request.Data[0] = sub;
    // One byte of the payload belongs to the sub-command, so arguments get API_DATA_SIZE - 1. Size
    // counts both: sub-command 0 with arguments 2 and 1 gives Data 0, 2, 1 and Size 3.
    const size_t count = std::min(args.size(), size_t(API_DATA_SIZE - 1));
    std::copy(args.begin(), args.begin() + long(count), request.Data + 1);
    request.Size = uint16_t(1 + count);
    return request;
}

LPCDriver::ErrorCode LPCDriver::command(uint8_t group, uint8_t sub, std::initializer_list<uint8_t> args)
{
    return command(group, sub, std::vector<uint8_t>(args));
}

// For requests whose answer carries nothing but its error code; any further response data is
// ignored.
LPCDriver::ErrorCode LPCDriver::command(uint8_t group, uint8_t sub, const std::vector<uint8_t>& args)
{
    API_Message_t request = makeRequest(group, sub, args);
    API_Message_t response;
    return executeRPC(request, response);
}

// Like command(), but keeps the response. minSize counts from Data[0], so reading up to Data[n]
// needs n + 1. The error code is looked at first, so a short error response reports its own error
// and not InvalidSize. The data may be used only on Success.
LPCDriver::ErrorCode LPCDriver::query(uint8_t group, uint8_t sub, std::initializer_list<uint8_t> args,
                                      uint16_t minSize, API_Message_t& response)
{
    API_Message_t request = makeRequest(group, sub, args);
    const ErrorCode result = executeRPC(request, response);
    if (result != Success)
        return result;
    return response.Size < minSize ? InvalidSize : Success;
}

// Fetches the single byte at Data[index] and leaves value untouched on failure. The byte is cast
// to T without a range check, so an enum can come out with a value that has no enumerator.
template <typename T>
LPCDriver::ErrorCode LPCDriver::queryByte(uint8_t group, uint8_t sub, std::initializer_list<uint8_t> args,
                                          int index, T& value)
{
    API_Message_t r;
    const ErrorCode result = query(group, sub, args, uint16_t(index + 1), r);
    if (result == Success)
        value = T(r.Data[index]);
    return result;
}

LPCDriver::ErrorCode LPCDriver::queryText(uint8_t sub, std::string& text)
{
    API_Message_t r;
    const ErrorCode result = query(SYSTEM, sub, {}, 1, r);
    // The text is what follows Data[0], its length taken from Size with no terminator needed. A
    // response of Size 1 gives an empty string.
    if (result == Success)
        text.assign(reinterpret_cast<const char*>(r.Data + 1), r.Size - 1);
    return result;
}

// --- trace ---------------------------------------------------------------------

void LPCDriver::log(const char* format, ...) const
{
    if (!m_debug)
        return;
    va_list args;
    va_start(args, format);
    // Longer text is cut to 511 characters and the terminator.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Log::debug("[LPCDriver] %s", text);
}

void LPCDriver::log(const API_Message_t& message) const
{
    if (!m_debug)
        return;
    std::string data;
    // Size is a field of the message, so the array's own length bounds the dump as well.
    for (uint16_t i = 0; i < message.Size && i < API_DATA_SIZE; ++i)
        data += String::format("0x%02x ", message.Data[i]);
    Log::debug("[LPCDriver] API Message:\n%s",
               String::format("ID     : %u\nSubID  : %u\nType   : %u\nError  : %u\nSeqNo  : %u\nSize   : %u\n"
                              "Data   : %s",
                              message.ID, message.Size ? message.Data[0] : 0, message.Type, message.Error,
                              message.SeqNo, message.Size, data.c_str())
                   .c_str());
}

// --- group 0, system -----------------------------------------------------------

LPCDriver::ErrorCode LPCDriver::heartbeat()
{
    return command(SYSTEM, 0);
}

LPCDriver::ErrorCode LPCDriver::getSystemUptime(unsigned& seconds)
{
    API_Message_t r;
    const ErrorCode result = query(SYSTEM, 1, {}, 5, r);
    // Four bytes, most significant first: 00 01 51 80 gives 1 * 65536 + 20864 = 86400 seconds.
    if (result == Success)
        seconds = be16(r, 1) << 16 | be16(r, 3);
    return result;
}

LPCDriver::ErrorCode LPCDriver::getFirmwareVersion(std::string& version)
{
    return queryText(2, version);
}

LPCDriver::ErrorCode LPCDriver::getHardwareVersion(std::string& version)
{
    return queryText(3, version);
}

LPCDriver::ErrorCode LPCDriver::getHardwareID(std::string& id)
{
    return queryText(4, id);
}

LPCDriver::ErrorCode LPCDriver::getHardwareStatus(LPCHWStatus& status)
{
    API_Message_t r;
    const ErrorCode result = query(SYSTEM, 5, {}, 7, r);
    // Takes the five bytes Data[2] to Data[6], hence the minimum size of 7; Data[1] is not passed
    // on.
    if (result == Success)
        std::copy(r.Data + 2, r.Data + 7, status.begin());
    return result;
}

LPCDriver::ErrorCode LPCDriver::getPoleID(std::string& id)
{
    return queryText(6, id);
}

LPCDriver::ErrorCode LPCDriver::setFirmwareDefaults()
{
    return command(SYSTEM, 9);
}

// --- group 1, power ------------------------------------------------------------

LPCDriver::ErrorCode LPCDriver::setPeripheralPowerState(LPCPeripheral peripheral, int state)
{
    // Only the low byte of state is sent, here and in the other setters that use lo(): 256 would
    // arrive as 0.
    return command(POWER, 0, {peripheral, lo(state)});
}

LPCDriver::ErrorCode LPCDriver::getPeripheralPowerState(LPCPeripheral peripheral, int& state)
{
    // The state is at index 2, after a byte that is skipped, whereas queries without an argument
    // find theirs at index 1.
    return queryByte(POWER, 1, {peripheral}, 2, state);
}

LPCDriver::ErrorCode LPCDriver::resetPeripheral(LPCPeripheral peripheral)
{
    return command(POWER, 2, {peripheral});
}

LPCDriver::ErrorCode LPCDriver::getIgnitionInput(int& state)
{
    return queryByte(POWER, 4, {}, 1, state);
}

LPCDriver::ErrorCode LPCDriver::getInput(int& state)
{
    return queryByte(POWER, 7, {}, 1, state);
}

LPCDriver::ErrorCode LPCDriver::getSystemVoltage(double& volts)
{
    API_Message_t r;
    const ErrorCode result = query(POWER, 8, {}, 3, r);
    // The raw value counts thousandths: 0x2EE0 is 12000 and gives 12.0.
    if (result == Success)
        volts = be16(r, 1) / 1000.0;
    return result;
}

// Sends once and does not wait for a response, so Success means only that the message went out.
// The lock still keeps it from cutting into another caller's exchange.
LPCDriver::ErrorCode LPCDriver::resetSystem()
{
    API_Message_t request = makeRequest(POWER, 9);
    std::lock_guard lock(m_requestLock);
    log("Send request");
    log(request);
    return API_send(&m_link, &request) ? Success : SendFailed;
}

LPCDriver::ErrorCode LPCDriver::delayShutdown()
{
    return command(POWER, 11);
}

// --- group 2, display backlight ------------------------------------------------

LPCDriver::ErrorCode LPCDriver::setDisplayBacklightLevel(unsigned char level)
{
    return command(DISPLAY, 0, {level});
}

LPCDriver::ErrorCode LPCDriver::getDisplayBacklightLevel(unsigned char& level)
{
    return queryByte(DISPLAY, 1, {}, 1, level);
}

LPCDriver::ErrorCode LPCDriver::getLightSensorLevel(unsigned char& level)
{
    return queryByte(DISPLAY, 2, {}, 1, level);
}

LPCDriver::ErrorCode LPCDriver::setDisplayBrightnessMode(int mode)
{
    return command(DISPLAY, 3, {lo(mode)});
}

LPCDriver::ErrorCode LPCDriver::getDisplayBrightnessMode(int& mode)
{
    return queryByte(DISPLAY, 4, {}, 1, mode);
}

// --- group 3, buzzer -----------------------------------------------------------

LPCDriver::ErrorCode LPCDriver::setBuzzerPattern(unsigned short on, unsigned short off, int repeat)
{
    // Both times travel as 16 bits, high byte first: on = 500 is sent as 1, 244. The repeat count
    // has one byte.
    return command(BUZZER, 0, {hi(on), lo(on), hi(off), lo(off), lo(repeat)});
}

// --- group 4, case -------------------------------------------------------------

LPCDriver::ErrorCode LPCDriver::getCaseTemperature(double& celsius)
{
    API_Message_t r;
    const ErrorCode result = query(CASE, 0, {}, 3, r);
    // The cast to int16_t restores the sign: 0xFF38 is -200 and gives -2.0 degrees, where the
    // unsigned value would give 653.36.
    if (result == Success)
        celsius = int16_t(be16(r, 1)) / 100.0;
    return result;
}

LPCDriver::ErrorCode LPCDriver::getDeviceHeaterState(int& state)
{
    return queryByte(CASE, 2, {}, 1, state);
}

// --- group 5, audio ------------------------------------------------------------

LPCDriver::ErrorCode LPCDriver::getAudioJackState(int& jack1, int& jack2)
{
    API_Message_t r;
    const ErrorCode result = query(AUDIO, 1, {}, 2, r);
    if (result == Success) {
        jack1 = r.Data[1];
        // The second jack's byte is optional: a response of two bytes still succeeds and reports
        // jack2 as 0.
        jack2 = r.Size >= 3 ? r.Data[2] : 0;
    }
    return result;
}

LPCDriver::ErrorCode LPCDriver::setAudioJackSelectionAuto()
{
    return command(AUDIO, 2);
}

LPCDriver::ErrorCode LPCDriver::setAudioChannel(int channel)
{
    return command(AUDIO, 3, {lo(channel)});
}

LPCDriver::ErrorCode LPCDriver::getAudioChannel(int& channel)
{
    return queryByte(AUDIO, 4, {}, 1, channel);
}

LPCDriver::ErrorCode LPCDriver::setAmplifierState(int state)
{
    return command(AUDIO, 5, {lo(state)});
}

LPCDriver::ErrorCode LPCDriver::getAmplifierState(int& state)
{
    return queryByte(AUDIO, 6, {}, 1, state);
}

LPCDriver::ErrorCode LPCDriver::setAudioMute(int state)
{
    return command(AUDIO, 7, {lo(state)});
}

LPCDriver::ErrorCode LPCDriver::getAudioMute(int& state)
{
    return queryByte(AUDIO, 8, {}, 1, state);
}

// --- group 6, LED --------------------------------------------------------------

LPCDriver::ErrorCode LPCDriver::setLEDState(unsigned color)
{
    // 0, blue, green, red: most significant first.
    return command(LED, 1, {0, uint8_t(color >> 16), uint8_t(color >> 8), uint8_t(color)});
}

LPCDriver::ErrorCode LPCDriver::clearLEDState()
{
    return command(LED, 2);
}

// --- group 7, GPIO -------------------------------------------------------------

LPCDriver::ErrorCode LPCDriver::setIOMode(int pin, int mode)
{
    return command(GPIO, 0, {lo(pin), lo(mode)});
}

LPCDriver::ErrorCode LPCDriver::setDigitalOutputState(int pin, int state)
{
    return command(GPIO, 1, {lo(pin), lo(state)});
}

LPCDriver::ErrorCode LPCDriver::getDigitalInputState(int pin, int& state)
{
    return queryByte(GPIO, 3, {lo(pin)}, 2, state);
}

LPCDriver::ErrorCode LPCDriver::getAnalogInputState(int pin, unsigned short& value)
{
    API_Message_t r;
    const ErrorCode result = query(GPIO, 4, {lo(pin)}, 4, r);
    // The 16-bit reading starts at index 2, so four bytes are required.
    if (result == Success)
        value = uint16_t(be16(r, 2));
    return result;
}

LPCDriver::ErrorCode LPCDriver::setPullResistor(int pin, int resistor)
{
    return command(GPIO, 5, {lo(pin), lo(resistor)});
}

// --- group 8, LCD screen -------------------------------------------------------

LPCDriver::ErrorCode LPCDriver::screenOff()
{
    return command(SCREEN, 0);
}

LPCDriver::ErrorCode LPCDriver::screenOn()
{
    return command(SCREEN, 1);
}

LPCDriver::ErrorCode LPCDriver::screenClear()
{
    return command(SCREEN, 2);
}

LPCDriver::ErrorCode LPCDriver::screenGetWidth(int& width)
{
    API_Message_t r;
    const ErrorCode result = query(SCREEN, 7, {}, 3, r);
    if (result == Success)
        width = int(be16(r, 1));
    return result;
}

LPCDriver::ErrorCode LPCDriver::screenGetHeight(int& height)
{
    API_Message_t r;
    const ErrorCode result = query(SCREEN, 8, {}, 3, r);
    if (result == Success)
        height = int(be16(r, 1));
    return result;
}

LPCDriver::ErrorCode LPCDriver::screenStatus(LPCScreenStatus& status)
{
    return queryByte(SCREEN, 9, {}, 1, status);
}

LPCDriver::ErrorCode LPCDriver::screenSetFont(LPCScreenFont font)
{
    return command(SCREEN, 15, {font});
}

LPCDriver::ErrorCode LPCDriver::screenSetFontSpacing(int spacing)
{
    return command(SCREEN, 16, {lo(spacing)});
}

LPCDriver::ErrorCode LPCDriver::screenSetTextAlign(LPCScreenAlignment alignment)
{
    return command(SCREEN, 18, {alignment});
}

LPCDriver::ErrorCode LPCDriver::screenRemoveObject(unsigned id)
{
    // High byte first, the same order in which screenDrawBitmap() reads the id it returns.
    return command(SCREEN, 23, {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)});
}

// Coordinates and both extra arguments are cut to 16 bits, so x = -1 is sent as 0xFF, 0xFF. On
// success id receives the 32-bit number from the response; otherwise it keeps its old value.
LPCDriver::ErrorCode LPCDriver::screenDrawBitmap(unsigned& id, int bank, int x, int y, int arg1, int arg2)
{
    API_Message_t r;
    const ErrorCode result = query(
        SCREEN, 34, {lo(bank), hi(x), lo(x), hi(y), lo(y), hi(arg1), lo(arg1), hi(arg2), lo(arg2)}, 5, r);
    if (result == Success)
        id = be16(r, 1) << 16 | be16(r, 3);
    return result;
}

LPCDriver::ErrorCode LPCDriver::screenSetBacklight(unsigned color)
{
    // red, green, blue: least significant first.
    return command(SCREEN, 35, {uint8_t(color), uint8_t(color >> 8), uint8_t(color >> 16)});
}

LPCDriver::ErrorCode LPCDriver::screenGetBacklight(unsigned& color)
{
    API_Message_t r;
    const ErrorCode result = query(SCREEN, 36, {}, 4, r);
    // The inverse of screenSetBacklight(): bytes 255, 128, 0 give 255 + 256 * 128 = 0x0080FF.
    if (result == Success)
        color = r.Data[1] + 256u * r.Data[2] + 65536u * r.Data[3];
    return result;
}

// --- group 9, serial ports -----------------------------------------------------

LPCDriver::ErrorCode LPCDriver::setSerialProtocol(int port, LPCSerialProtocol protocol)
{
    return command(SERIAL, 0, {lo(port), protocol});
}

LPCDriver::ErrorCode LPCDriver::getSerialProtocol(int port, LPCSerialProtocol& protocol)
{
    return queryByte(SERIAL, 1, {lo(port)}, 2, protocol);
}

LPCDriver::ErrorCode LPCDriver::setSerialDuplex(int port, LPCSerialDuplex duplex)
{
    return command(SERIAL, 2, {lo(port), duplex});
}

LPCDriver::ErrorCode LPCDriver::getSerialDuplex(int port, LPCSerialDuplex& duplex)
{
    return queryByte(SERIAL, 3, {lo(port)}, 2, duplex);
}

// --- group 10, printer cover ---------------------------------------------------

LPCDriver::ErrorCode LPCDriver::openPrinterCover()
{
    return command(PRINTER, 0);
}

// --- group 12, boot loader -----------------------------------------------------

LPCDriver::ErrorCode LPCDriver::getBootStatus(int& status)
{
    API_Message_t r;
    const ErrorCode result = query(BOOT, 1, {}, 3, r);
    if (result == Success)
        status = int(be16(r, 1));
    return result;
}

LPCDriver::ErrorCode LPCDriver::getBootFlags(std::bitset<16>& flags)
{
    API_Message_t r;
    const ErrorCode result = query(BOOT, 2, {}, 3, r);
    // Low byte first, unlike the be16() values elsewhere: bytes 0x01, 0x80 set bits 0 and 15.
    // setBootFlags() sends the same order.
    if (result == Success)
        flags = std::bitset<16>(r.Data[1] | unsigned(r.Data[2]) << 8);
    return result;
}

LPCDriver::ErrorCode LPCDriver::setBootFlags(std::bitset<16> flags)
{
    // Bit 0 is forced on whatever the caller passes, so flags of 0x0004 go out as 0x0005. Together
    // with the refusal in clearBootFlagBit(), this means that neither call asks the device to
    // clear it.
    flags.set(0);
    const auto bits = unsigned(flags.to_ulong());
    return command(BOOT, 3, {lo(bits), hi(bits)});
}

LPCDriver::ErrorCode LPCDriver::setBootFlagBit(unsigned char bit)
{
    return command(BOOT, 4, {bit});
}

LPCDriver::ErrorCode LPCDriver::clearBootFlagBit(unsigned char bit)
{
    // Refused before anything is sent.
    if (bit == 0)
        return InvalidArgument;
    return command(BOOT, 5, {bit});
}

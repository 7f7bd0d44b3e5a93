/*
 * Drives the terminal's reader by passing each operation to one Z2151 stack on an owned serial
 * port. open() must succeed first: it finds a speed at which the terminal answers, tries to move
 * it to the requested one, reads the device information and only then sets m_open. The operations
 * test that flag, directly or through usable(), before anything is sent, and reduce the Z2151
 * result code to true or false. Slot exchanges collect their answer in locals, so a failed one
 * leaves the caller's outputs as they were.
 */
#include "Dedad/DedadDriver.h"

#include "Log.h"
#include "Thread.h"

#include <algorithm>
#include <utility>

namespace DedadRemote {

namespace {

const Z2151::Bytes PING_DATA{0xDE, 0xAD, 0xBE, 0xEF};

struct StatusText {
    int code;
    const char* text;
};

constexpr StatusText HARDWARE_STATUS_TEXTS[] = {
    {Z2151::HardwareOK, "Hardware OK"},
    {Z2151::HardwareFault, "Hardware Fault"},
    {Z2151::ChipNotFound, "Chip not Found"},
    {Z2151::HardwareBusy, "Hardware Busy"},
    {Z2151::HardwareConfigError, "Hardware Config Error"},
};

// The outputs of a slot exchange, written only on success.
bool deliver(int result, Z2151::Bytes& answer, int status, Z2151::Bytes* response, int& sw)
{
    if (result != Z2151::ResultOK)
        return false;
    // A caller that wants only the status word passes a null response.
    if (response)
        *response = std::move(answer);
    sw = status;
    return true;
}

} // namespace

// The transport works on m_port and the reader on m_transport, so the members must stay declared
// in that order: port, transport, reader.
Driver::Driver() : m_transport(m_port), m_reader(m_transport) {}

Driver::~Driver()
{
    close();
}

// A code outside the table gives "Unknown", so the result is never null and can go straight into a
// log format.
const char* Driver::hardwareStatusStr(int code)
{
    for (const StatusText& entry : HARDWARE_STATUS_TEXTS)
        if (entry.code == code)
            return entry.text;
    return "Unknown";
}

bool Driver::ping()
{
    // "Unknown command" counts too: a terminal that can refuse the ping has understood the line,
    // which is all that the speed search needs to know.
    const int result = m_reader.ping(PING_DATA, PingTimeout);
    return result == Z2151::ResultOK || result == Z2151::ResultUnknownCommand;
}

// On success the port stays at the speed that answered, and open() sends its next command at that
// speed. On failure it is left at the last speed tried.
bool Driver::autobaud()
{
    for (int speed : SearchSpeeds) {
        m_port.setBaudrate(unsigned(speed));
        Log::debug("[Z2151] Trying @ %d baud", speed);
        if (ping()) {
            Log::info("[Z2151] Detected baud rate    : %d baud", speed);
            return true;
        }
    }
    Log::debug("[Z2151] Failed to find suitable baud rate.");
    return false;
}

// Unlike close(), this works while m_open is still false, which the failure paths of open() rely
// on.
void Driver::closePort()
{
    m_port.close();
    m_open = false;
}

bool Driver::open(const std::string& port, int baud, std::string* error)
{
    close();
    if (!m_port.open(port, baud, -1, 8, 1, 0)) {
        // Only a port that cannot be opened fills the error text. A silent terminal leaves it
        // untouched, and the caller has to supply its own words.
        if (error)
            *error = m_port.errorStr();
        return false;
    }
    m_port.setLowLatency(true);

    if (!ping()) {
        Log::warning("[Z2151] No response from device @ %d. Trying autobaud", baud);
        if (!autobaud()) {
            // Nobody answers: the line is not kept for a driver that is closed.
            closePort();
            return false;
        }
        // The order matters: the command travels at the speed just found, and this side switches
        // only after the terminal has accepted. With the terminal at 9600 and 115200 requested,
        // setConfig goes out at 9600, then the port moves to 115200 and waits 500 ms. If the
        // terminal refuses, both stay at the found speed and opening goes on.
        if (ok(m_reader.setConfig(Z2151::Config{baud, 0}))) {
            Log::info("[Z2151] Changing baud rate to : %d baud", baud);
            m_port.setBaudrate(unsigned(baud));
            Thread::sleep(SpeedChangePause);
        }
    }

    // This is the first exchange after a speed change, so it also shows that both ends still
    // understand each other.
    Z2151::Info info;
    if (!ok(m_reader.getInfo(info))) {
        closePort();
        return false;
    }
    // The information is kept after close(), so info() goes on reporting the last terminal opened.
    m_info = std::move(info);
    m_open = true;
    return true;
}

// Succeeds on a closed driver too, so open() and the destructor call it without a test.
bool Driver::close()
{
    if (m_open)
        closePort();
    return true;
}

NFC::Driver::Info Driver::info() const
{
    Info i;
    i.type = Local;
    i.manufacturer = m_info.manufacturer;
    i.model = m_info.model;
    i.firmware = m_info.version;
    i.leds = m_info.leds;
    i.slots = m_info.slots;
    i.deviceUID = "n/a";
    return i;
}

// Two conditions must hold: the terminal answers and it reports HardwareOK. Any other code,
// HardwareBusy included, makes the status false.
bool Driver::status()
{
    if (!m_open)
        return false;
    Z2151::Status st;
    if (!ok(m_reader.getStatus(st)))
        return false;
    if (st.hardwareStatus != Z2151::HardwareOK) {
        Log::error("[Z2151] ERROR: Hardware status : (%d) %s", st.hardwareStatus,
                   hardwareStatusStr(st.hardwareStatus));
        return false;
    }
    return true;
}

bool Driver::reset()
{
    return m_open && ok(m_reader.reboot(RebootDelay));
}

bool Driver::setLEDs(uint8_t mask)
{
    return m_open && ok(m_reader.setLEDs(mask));
}

bool Driver::beep(uint8_t, uint16_t frequency, uint16_t onMs, uint16_t)
{
    return m_open && ok(m_reader.beep(frequency, onMs));
}

bool Driver::setTagTypes(uint32_t, uint32_t highFrequency)
{
    // Only the high-frequency mask is handed on; the low-frequency one is dropped.
    return m_open && ok(m_reader.setTagTypes(highFrequency));
}

bool Driver::enableRF()
{
    return m_open && ok(m_reader.enableRF());
}

bool Driver::disableRF()
{
    return m_open && ok(m_reader.disableRF());
}

bool Driver::searchTag(int& tagType, Bytes& uid, Bytes& ats, int timeoutMs)
{
    // Short times are raised to the minimum: 20, 0 or a negative value becomes 100 ms, while 250
    // stays 250.
    return m_open && ok(m_reader.searchTag(std::max(timeoutMs, MinSearchTime), tagType, uid, ats));
}

bool Driver::ISO14443_checkPresence()
{
    return m_open && ok(m_reader.checkPresence());
}

bool Driver::ISO14443_TDX3(const Bytes& send, Bytes& received)
{
    return m_open && ok(m_reader.TDX3(send, received));
}

bool Driver::ISO14443_TDX4(const Bytes& send, Bytes& received)
{
    return m_open && ok(m_reader.TDX4(send, received));
}

bool Driver::ISO14443_getATS(Bytes&)
{
    return false;
}

bool Driver::ISO14443_getATQA(uint16_t&)
{
    return false;
}

bool Driver::ISO14443_getSAK(uint8_t&)
{
    return false;
}

bool Driver::ISO14443_getATQB(Bytes&)
{
    return false;
}

int Driver::ISO7816_slotState(int slot)
{
    bool present = false;
    // A query that fails reads as an empty slot, the same as a closed driver or a slot number
    // outside 0 to 3.
    if (!usable(slot) || !ok(m_reader.getSlotStatus(slot, present)))
        return SlotEmpty;
    return present ? SlotPoweredOn : SlotEmpty;
}

bool Driver::ISO7816_powerOn(int slot, Bytes* atr)
{
    // The answer is collected locally, so the caller's buffer changes only when power-on succeeds.
    Bytes answer;
    if (!usable(slot) || !ok(m_reader.powerOn(slot, answer)))
        return false;
    if (atr)
        *atr = std::move(answer);
    return true;
}

bool Driver::ISO7816_powerOff(int slot)
{
    return usable(slot) && ok(m_reader.powerOff(slot));
}

bool Driver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    return usable(slot) && ok(m_reader.setCommSettings(slot, Z2151::CommSettings{settings.clockFrequency}));
}

bool Driver::ISO7816_transceive(int slot, const Bytes& send, Bytes& received)
{
    return usable(slot) && ok(m_reader.transceive(slot, send, received));
}

bool Driver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const Bytes* command, Bytes* response,
                                  int& sw)
{
    if (!usable(slot))
        return false;
    const Z2151::TPDUHeader h{header.cla, header.ins, header.p1, header.p2, header.p3};
    int status = 0;
    Bytes answer;
    // A null command is sent as empty data.
    const int result = m_reader.exchangeTPDU(slot, h, command ? *command : Bytes{}, status, answer);
    return deliver(result, answer, status, response, sw);
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const Bytes* command, Bytes* response,
                                  int& sw)
{
    if (!usable(slot))
        return false;
    // The fields are filled by position, so their order must follow the declaration of
    // Z2151::APDUHeader.
    const Z2151::APDUHeader h{header.cla, header.ins,   header.p1,    header.p2,
                              header.lc,  header.le,    header.hasLe, header.secondFlag};
    int status = 0;
    Bytes answer;
    const int result = m_reader.exchangeAPDU(slot, h, command ? *command : Bytes{}, status, answer);
    return deliver(result, answer, status, response, sw);
}

bool Driver::updateFirmware(const std::string& path, bool& rebootRequired, const Progress& progress)
{
    // An empty progress function is refused before anything is sent, and firmwareResult() then
    // still gives the result of the transfer before.
    if (!m_open || !progress)
        return false;
    m_firmwareResult = m_reader.updateFirmware(path, FirmwareTransferTime, rebootRequired, progress);
    return ok(m_firmwareResult);
}

} // namespace DedadRemote

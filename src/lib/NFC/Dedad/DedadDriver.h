#pragma once
// NFC::Driver for the payment terminal's contactless reader and SAM slots,
// reached over a serial line with the Z2151 protocol. Owns the line and the
// Z2151 stack on it, finds the speed the terminal listens at, moves the
// terminal to the requested speed and maps every driver operation onto one
// Z2151 command.
#include "Common/NFCDriver.h"
#include "SerialPort.h"
#include "Z2151/Reader.h"
#include "Z2151/Transport.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Z2151 {

// Hardware status codes of GetStatus (item 8).
enum HardwareStatus : int {
    HardwareOK = 0,
    HardwareFault = 1,
    ChipNotFound = 2,
    HardwareBusy = 3,
    HardwareConfigError = 4,
};

} // namespace Z2151

namespace DedadRemote {

class Driver : public NFC::Driver {
public:
    using Bytes = std::vector<uint8_t>;

    static constexpr int Slots = 4;
    // Speeds the search tries, in order.
    static constexpr std::array<int, 8> SearchSpeeds{9600, 14400, 19200, 38400, 57600, 115200, 230400, 460800};
    static constexpr int PingTimeout = 50;          // ms
    static constexpr int SpeedChangePause = 500;    // ms for the terminal to reopen its port
    static constexpr int RebootDelay = 1000;        // ms
    static constexpr int FirmwareTransferTime = 30; // s
    // Shortest search time sent: the reply limit is twice the search time,
    // and a reply needs time on the line even for a single attempt.
    static constexpr int MinSearchTime = 100;       // ms

    Driver();
    ~Driver();

    bool open(const std::string& port, int baud, std::string* error) override;
    bool close() override;
    bool isOpen() const override { return m_open; }
    Info info() const override;
    bool status() override;
    bool reset() override;
    bool setLEDs(uint8_t mask) override;
    // Volume and off time are not carried by the protocol.
    bool beep(uint8_t volume, uint16_t frequency, uint16_t onMs, uint16_t offMs) override;
    // The terminal takes no tag-type setting: always false, nothing is sent.
    bool setTagTypes(uint32_t lowFrequency, uint32_t highFrequency) override;
    bool enableRF() override;
    bool disableRF() override;
    bool searchTag(int& tagType, Bytes& uid, Bytes& ats, int timeoutMs) override;
    bool ISO14443_checkPresence() override;
    bool ISO14443_TDX3(const Bytes& send, Bytes& received) override;
    bool ISO14443_TDX4(const Bytes& send, Bytes& received) override;
    // The protocol carries none of these (the ATS comes with searchTag).
    bool ISO14443_getATS(Bytes& ats) override;
    bool ISO14443_getATQA(uint16_t& atqa) override;
    bool ISO14443_getSAK(uint8_t& sak) override;
    bool ISO14443_getATQB(Bytes& atqb) override;
    int ISO7816_slots() const override { return Slots; }
    // SlotPoweredOn for any card present; SlotEmpty otherwise.
    int ISO7816_slotState(int slot) override;
    bool ISO7816_powerOn(int slot, Bytes* atr) override;
    bool ISO7816_powerOff(int slot) override;
    // Only the clock frequency index travels.
    bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override;
    bool ISO7816_transceive(int slot, const Bytes& send, Bytes& received) override;
    bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const Bytes* command, Bytes* response,
                              int& sw) override;
    bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const Bytes* command, Bytes* response,
                              int& sw) override;
    bool updateFirmware(const std::string& path, bool& rebootRequired, const Progress& progress) override;

    static const char* hardwareStatusStr(int code);
    // The terminal's result of the last updateFirmware (5: no reply came).
    int firmwareResult() const { return m_firmwareResult; }

private:
    static bool ok(int result) { return result == Z2151::ResultOK; }
    bool usable(int slot) const { return m_open && slot >= 0 && slot < Slots; }
    // A terminal answers a ping with success or "unknown command".
    bool ping();
    bool autobaud();
    void closePort();

    SerialPort m_port;
    Z2151::Transport m_transport;
    Z2151::Reader m_reader;
    Z2151::Info m_info;
    bool m_open = false;
    int m_firmwareResult = Z2151::ResultOK;
};

} // namespace DedadRemote

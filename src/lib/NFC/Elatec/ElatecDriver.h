#pragma once
// NFC::Driver for an Elatec TWN reader on a serial device, spoken to through
// the reader's simple protocol. Keeps what the reader told at open (version,
// device UID, connection type), the LED bits last set and the state of its
// two contact slots, and maps the reader's tag types onto NFC::Tag codes.
#include "Common/NFCDriver.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Elatec;

namespace ElatecTWN {

class Driver : public NFC::Driver {
public:
    using Bytes = std::vector<uint8_t>;

    static constexpr int Slots = 2;
    static constexpr int Leds = 2;
    // Reader firmware from this SDK version wants one more T=1 settings byte.
    static constexpr int NewSdkVersion = 406;

    Driver();
    ~Driver();

    // The baud rate is not used: the reader always runs at 115200.
    bool open(const std::string& port, int baud, std::string* error) override;
    bool close() override;
    bool isOpen() const override;
    Info info() const override;
    bool status() override;
    bool reset() override;
    bool setLEDs(uint8_t mask) override;
    bool beep(uint8_t volume, uint16_t frequency, uint16_t onMs, uint16_t offMs) override;
    bool setTagTypes(uint32_t lowFrequency, uint32_t highFrequency) override;
    // The reader switches its field on by itself when it searches.
    bool enableRF() override;
    bool disableRF() override;
    bool searchTag(int& tagType, Bytes& uid, Bytes& ats, int timeoutMs) override;
    bool ISO14443_checkPresence() override;
    bool ISO14443_TDX3(const Bytes& send, Bytes& received) override;
    bool ISO14443_TDX4(const Bytes& send, Bytes& received) override;
    bool ISO14443_getATS(Bytes& ats) override;
    bool ISO14443_getATQA(uint16_t& atqa) override;
    bool ISO14443_getSAK(uint8_t& sak) override;
    bool ISO14443_getATQB(Bytes& atqb) override;
    int ISO7816_slots() const override { return Slots; }
    int ISO7816_slotState(int slot) override;
    bool ISO7816_powerOn(int slot, Bytes* atr) override;
    bool ISO7816_powerOff(int slot) override;
    bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override;
    bool ISO7816_transceive(int slot, const Bytes& send, Bytes& received) override;
    bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const Bytes* command, Bytes* response,
                              int& sw) override;
    bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const Bytes* command, Bytes* response,
                              int& sw) override;
    // This driver cannot install reader firmware.
    bool updateFirmware(const std::string& path, bool& rebootRequired, const Progress& progress) override;

    // Opens the reader, resets its LEDs and reads its identity.
    bool initDevice(const std::string& port);
    // The number in the third '/'-separated part of the version (4.06 gives
    // 406); 0 when there is none.
    int getSdkVersionInt() const;

    // The reader's own type after searchTag mapped onto an NFC::Tag code.
    static int tagTypeOf(uint8_t readerType, uint8_t sak, uint16_t atqa, bool hasAts);
    // The reader LED bits for a logical LED mask.
    static uint8_t readerLeds(uint8_t mask);

private:
    static bool validSlot(int slot) { return slot >= 0 && slot < Slots; }

    std::shared_ptr<Elatec> m_elatec;
    std::string m_version;
    std::string m_model;
    Type m_type = Unknown;
    std::array<int, Slots> m_slotState{};
    uint8_t m_leds = 0;
    std::string m_deviceUID;
};

} // namespace ElatecTWN

#pragma once
// The reader driver for the terminal's own hardware. Contactless calls go to
// Nolvex's client classes over the in-process transport (the operation
// server runs on the calling thread); contact-slot calls go to the
// platform's smart-card slots. Used from Orsine's thread only.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CISOLayer3.h"
#include "CISOLayer4.h"
#include "CProtocolExt.h"
#include "CReader.h"
#include "CTransportLocal.h"
#include "Common/NFCDriver.h"
#include "hal/CSmartCard.h"

namespace DedadLocal {

class Driver : public NFC::Driver {
public:
    // The platform's smart-card clock setting (hal::CSmartCard::setClock).
    enum ClockFreq : int {
        Clock51 = 51,
        Clock38 = 38,
        Clock26 = 26,
        Clock19 = 19,
        Clock13 = 13,
        Clock6 = 6,
        Clock20 = 20,
    };

    static constexpr int Slots = 4;
    static constexpr int Leds = 4;
    static constexpr const char* Manufacturer = "Dirareve Ravuduzovizu";
    static constexpr const char* Model = "V21ez";
    // Shortest card search.
    static constexpr int MinSearchMs = 50;

    Driver();
    // Builds and opens (port and rate are not used); a failed start is
    // ignored and shows in the later calls.
    Driver(const std::string& port, int baud);
    ~Driver();

    bool open(const std::string& port, int baud, std::string* error) override;
    bool close() override;
    bool isOpen() const override { return true; }
    Info info() const override;
    bool status() override;
    bool reset() override;
    bool setLEDs(uint8_t mask) override;
    bool beep(uint8_t volume, uint16_t frequency, uint16_t onMs, uint16_t offMs) override;
    bool setTagTypes(uint32_t, uint32_t) override { return true; }
    bool enableRF() override;
    bool disableRF() override;
    bool searchTag(int& tagType, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeoutMs) override;
    bool ISO14443_checkPresence() override;
    bool ISO14443_TDX3(const std::vector<uint8_t>& send, std::vector<uint8_t>& received) override;
    bool ISO14443_TDX4(const std::vector<uint8_t>& send, std::vector<uint8_t>& received) override;
    bool ISO14443_getATS(std::vector<uint8_t>&) override { return false; }
    bool ISO14443_getATQA(uint16_t&) override { return false; }
    bool ISO14443_getSAK(uint8_t&) override { return false; }
    bool ISO14443_getATQB(std::vector<uint8_t>&) override { return false; }
    int ISO7816_slots() const override { return Slots; }
    int ISO7816_slotState(int slot) override;
    bool ISO7816_powerOn(int slot, std::vector<uint8_t>* atr) override;
    bool ISO7816_powerOff(int slot) override;
    // A clock index below 0 (CommSettings::KeepClock) keeps the slot's
    // current clock setting.
    bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override;
    bool ISO7816_transceive(int slot, const std::vector<uint8_t>& send, std::vector<uint8_t>& received) override;
    bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const std::vector<uint8_t>* command,
                              std::vector<uint8_t>* response, int& sw) override;
    bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const std::vector<uint8_t>* command,
                              std::vector<uint8_t>* response, int& sw) override;
    bool updateFirmware(const std::string&, bool&, const Progress&) override { return false; }

    // The clock setting a slot's card is opened with (slots 0 to 3).
    ClockFreq slotClock(int slot) const;

    // Mappings, public for the server and the tests.
    // LED i of the interface's mask to bit 7 - i of the reader library's.
    static uint8_t ledMask(uint8_t mask);
    // A card type of card detection to an NFC::Tag::Type code.
    static int tagType(uint32_t cardType, const std::vector<uint8_t>& ats);
    // Clock index 2 to 7 and above; none for 0 and 1 (too low).
    static std::optional<ClockFreq> clockOf(int index);
    // The platform slot identifier of a slot.
    static hal::CSmartCard::CardSlots platformSlot(int slot);
    // The ATR rebuilt from the platform's decoded record; a MIFARE SAM is
    // announced with the ATR the card manager expects of it.
    static std::vector<uint8_t> convertATR(const hal::CSmartCard::CardATR& record);
    // Short-form command bytes of a TPDU and an APDU header with its data.
    static std::string tpduBytes(const TPDUHeader& header, const std::vector<uint8_t>* data);
    static std::string apduBytes(const APDUHeader& header, const std::vector<uint8_t>* data);

private:
    std::shared_ptr<hal::CSmartCard> getSAM(int slot);
    bool exchange(const char* operation, int slot, const std::string& command, std::vector<uint8_t>* response,
                  int& sw);

    nfc::CTransportLocal m_transport;
    nfc::CProtocolExt m_protocol{m_transport};
    nfc::CReader m_reader{m_protocol};
    nfc::CISOLayer3 m_layer3{m_protocol};
    nfc::CISOLayer4 m_layer4{m_protocol};
    std::string m_firmware;
    std::array<ClockFreq, Slots> m_clocks{Clock19, Clock19, Clock19, Clock19};
    std::map<int, std::shared_ptr<hal::CSmartCard>> m_openSlots;
};

} // namespace DedadLocal

#pragma once
// The one abstraction between the NFC layer and a contactless reader device.
//
// Contract every driver keeps:
//  - No operation throws; failures give false (ISO7816_slotState: 0). A driver
//    that is not open fails everything except open, close, isOpen, info and
//    ISO7816_slots.
//  - open on an open driver closes it first and succeeds only when the device
//    answered; close always succeeds.
//  - status is the liveness check (open and answering).
//  - info may be called at any time and gives what the driver knows.
//  - searchTag waits at most the timeout (0: one attempt); its outputs are
//    only meaningful on success.
//  - Slots are numbered 0 .. ISO7816_slots()-1; other numbers fail.
//  - ISO 7816 exchanges accept null command data and null response pointers;
//    the status word (SW1 << 8 | SW2) is written only on success and is never
//    part of the response data.
//  - Drivers hold no locks: one thread uses a driver at a time.
//
// Drivers are always created with std::make_shared of their concrete class and
// held as std::shared_ptr<NFC::Driver>, so the destructor need not be virtual;
// it is protected so that nobody deletes a driver through this interface.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace NFC {

class Driver {
public:
    // How the device is connected.
    enum Type : int {
        Unknown = 0,
        Local = 1,
        Serial = 2,
        USB = 3,
    };

    struct Info {
        Type type = Unknown;
        std::string manufacturer;
        std::string model;
        std::string firmware;
        int leds = 0;
        int slots = 0;
        std::string deviceUID;  // "n/a" when the device gives none
    };

    // Contact-slot communication settings. The protocol data follow the USB
    // CCID SetParameters layout: 5 bytes used for T=0, all 7 for T=1.
    struct CommSettings {
        // A clock index that keeps the slot's current clock (a request that
        // names none).
        static constexpr int KeepClock = -1;
        int protocol = 0;        // 0: T=0, 1: T=1
        int clockFrequency = 0;  // clock frequency index, or KeepClock
        uint16_t reserved1 = 0;
        uint16_t reserved2 = 0;
        std::array<uint8_t, 7> protocolData{};
    };

    // The five header bytes of an ISO 7816-3 T=0 command.
    struct TPDUHeader {
        uint8_t cla = 0;
        uint8_t ins = 0;
        uint8_t p1 = 0;
        uint8_t p2 = 0;
        uint8_t p3 = 0;
    };

    // An ISO 7816-4 command header. With hasLe and le 0 the Le byte is 00
    // (up to 256 bytes); without hasLe no Le byte is sent.
    struct APDUHeader {
        uint8_t cla = 0;
        uint8_t ins = 0;
        uint8_t p1 = 0;
        uint8_t p2 = 0;
        uint16_t lc = 0;
        uint16_t le = 0;
        bool hasLe = false;
        bool secondFlag = false;
    };

    // Slot states of ISO7816_slotState.
    enum SlotState : int {
        SlotEmpty = 0,
        SlotPoweredOff = 1,
        SlotPoweredOn = 2,
    };

    // Firmware transfer progress: percent done, minutes and seconds left.
    using Progress = std::function<void(int percent, int minutesLeft, int secondsLeft)>;

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    virtual bool open(const std::string& port, int baud, std::string* error) = 0;
    virtual bool close() = 0;
    virtual bool isOpen() const = 0;
    virtual Info info() const = 0;
    virtual bool status() = 0;
    virtual bool reset() = 0;
    // Bits 0-3 switch four logical LEDs on.
    virtual bool setLEDs(uint8_t mask) = 0;
    virtual bool beep(uint8_t volume, uint16_t frequency, uint16_t onMs, uint16_t offMs) = 0;
    // The reader's own tag-type bits, passed through unchanged.
    virtual bool setTagTypes(uint32_t lowFrequency, uint32_t highFrequency) = 0;
    virtual bool enableRF() = 0;
    virtual bool disableRF() = 0;
    // tagType receives an NFC::Tag::Type code.
    virtual bool searchTag(int& tagType, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats,
                           int timeoutMs) = 0;
    virtual bool ISO14443_checkPresence() = 0;
    virtual bool ISO14443_TDX3(const std::vector<uint8_t>& send, std::vector<uint8_t>& received) = 0;
    virtual bool ISO14443_TDX4(const std::vector<uint8_t>& send, std::vector<uint8_t>& received) = 0;
    virtual bool ISO14443_getATS(std::vector<uint8_t>& ats) = 0;
    virtual bool ISO14443_getATQA(uint16_t& atqa) = 0;
    virtual bool ISO14443_getSAK(uint8_t& sak) = 0;
    virtual bool ISO14443_getATQB(std::vector<uint8_t>& atqb) = 0;
    virtual int ISO7816_slots() const = 0;
    virtual int ISO7816_slotState(int slot) = 0;
    virtual bool ISO7816_powerOn(int slot, std::vector<uint8_t>* atr) = 0;
    virtual bool ISO7816_powerOff(int slot) = 0;
    virtual bool ISO7816_setCommSettings(int slot, const CommSettings& settings) = 0;
    // Raw bytes to and from the slot card (PPS); no status word is separated.
    virtual bool ISO7816_transceive(int slot, const std::vector<uint8_t>& send,
                                    std::vector<uint8_t>& received) = 0;
    virtual bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header,
                                      const std::vector<uint8_t>* command,
                                      std::vector<uint8_t>* response, int& sw) = 0;
    virtual bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header,
                                      const std::vector<uint8_t>* command,
                                      std::vector<uint8_t>* response, int& sw) = 0;
    virtual bool updateFirmware(const std::string& path, bool& rebootRequired,
                                const Progress& progress) = 0;

protected:
    Driver() = default;
    ~Driver() = default;
};

} // namespace NFC

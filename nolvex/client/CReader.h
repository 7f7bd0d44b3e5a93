#pragma once
// The terminal's contactless reader as an application controls it: RF
// field, buzzer, LEDs, hardware check, low-power detection, the chip's
// Crypto1 key store, reboot, library version and checksum, and single-card
// detection. Every call is one operation packet to the operation server.
#include <cstdint>
#include <memory>
#include <string>

#include "CProtocolExt.h"
#include "CardType.h"
#include "Export.h"

namespace nfc {

class NOLVEX_EXPORT CReader {
public:
    static constexpr uint32_t WAIT_PENDING = 0xFFFFFFFFu;

    explicit CReader(CProtocolExt& packet);
    // Switches the field off.
    virtual ~CReader();
    CReader(const CReader&) = delete;
    CReader& operator=(const CReader&) = delete;

    virtual bool deactivateCard(uint32_t timeoutMs) const;
    virtual bool powerOffField() const;
    virtual bool powerOnField() const;
    virtual bool resetField() const;
    // Waits for one card of the wanted types (CardType bits). With
    // WAIT_PENDING it returns false with IN_PROGRESS at once and the answer
    // is collected by checkCard.
    virtual bool waitCard(uint32_t wantedTypes, std::string* uid, std::string* ats, uint32_t* cardType,
                          uint32_t timeoutMs, bool iso4Priority) const;
    virtual bool getReaderFWVersion(std::string* text) const;
    virtual bool beep(uint16_t frequencyHz, uint16_t durationMs) const;
    virtual bool highlightLeds(uint8_t mask) const;
    virtual bool getStatistics(uint32_t* c1, uint32_t* c2, uint32_t* c3, uint32_t* c4, uint32_t* c5, uint32_t* c6,
                               uint32_t* c7) const;
    virtual Status getLastError() const;
    virtual bool invokeISP(uint32_t parameter) const;
    virtual bool checkHardware() const;
    virtual bool storeCrypto1Key(uint32_t keyNumber, const std::string& key) const;
    virtual bool lowPowerCardDetection(uint16_t timeMs) const;
    virtual bool activateLayer4(std::string* ats) const;
    virtual bool cancelOperation() const;
    virtual bool checkCard(uint32_t timeoutMs, std::string* uid, std::string* ats, uint32_t* cardType) const;
    virtual bool getReaderFWChecksum(std::string* text) const;
    virtual bool reboot() const;
    // The poll duty in percent sent with each waitCard.
    virtual void setPollIntensivity(uint32_t dutyPercent) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace nfc

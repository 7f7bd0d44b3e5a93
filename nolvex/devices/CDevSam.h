#pragma once
// The terminal's four SAM slots over the platform's smart-card driver. SAM 0
// to 3 are platform slots 1, 2, 4 and 5; at most one is powered at a time.
#include <cstdint>
#include <memory>
#include <vector>

#include "hal/CSmartCard.h"

class CDevSam {
public:
    CDevSam();
    virtual ~CDevSam();
    CDevSam(const CDevSam&) = delete;
    CDevSam& operator=(const CDevSam&) = delete;

    bool isValidSlot(int sam) const;
    bool isActive(int sam);
    // Closes every slot, opens this one, sets the fast clock when asked and
    // resets the SAM (up to three attempts).
    bool open(int sam, bool fastClock);
    void close(int sam);
    // The answer-to-reset record (30 bytes), or null; only while active.
    const hal::CSmartCard::CardATR* atr(int sam, uint32_t* length);
    // The record's bytes (at most 16) followed by a 0 byte.
    bool atrBytes(int sam, uint8_t* buffer, uint32_t* length);
    // One command; the answer length (cut to the capacity), 0 on failure.
    uint16_t command(int sam, const uint8_t* data, uint32_t length, uint8_t* answer, uint16_t capacity);

private:
    hal::CSmartCard* slot(int sam) const;

    std::vector<std::unique_ptr<hal::CSmartCard>> m_slots;
    hal::CSmartCard::CardATR m_atr{};
};

#pragma once
// A smart-card slot of the terminal (the SAM slots). The card behind a slot
// is a backend; without one the slot holds no card.
#include <cstdint>
#include <string>
#include <vector>

namespace hal {

class CSmartCard {
public:
    enum CardSlots { SLOT_1 = 1, SLOT_2 = 2, SLOT_3 = 3, SLOT_4 = 4, SLOT_5 = 5 };
    enum State { STATE_CLOSED = 0, STATE_NO_CARD = 1, STATE_PRESENT = 3, STATE_ACTIVE = 4 };
    enum Error { ERROR_NONE = 0, ERROR_NOT_OPENED = 1, ERROR_NO_CARD = 2, ERROR_RESET = 3, ERROR_COMMAND = 4 };

    // The decoded answer to reset, 30 bytes: the characters TS to TC3 as the
    // card sent them (absent ones 0), the number of historical bytes, then
    // up to 16 historical bytes.
    struct CardATR {
        uint8_t TS, T0, TA1, TB1, TC1, TD1, TA2, TB2, TC2, TD2, TA3, TB3, TC3;
        uint8_t historicalCount;
        uint8_t historical[16];
    };
    static_assert(sizeof(CardATR) == 30);

    explicit CSmartCard(CardSlots slot) : m_slot(slot) {}
    ~CSmartCard();
    CSmartCard(const CSmartCard&) = delete;
    CSmartCard& operator=(const CSmartCard&) = delete;

    bool open();
    bool close();
    bool reset(bool warm);
    bool setClock(int code);
    bool setDividers(int a, int b);
    bool runSmartcardDispatcher(bool run);
    int waitState(int timeout);
    bool getATR(CardATR* record);
    bool command(const std::string& request, std::string* reply);
    int getLastError() const { return m_lastError; }

    // Decodes an answer to reset; false when it is cut short.
    static bool decodeATR(const std::vector<uint8_t>& atr, CardATR* record);

private:
    bool fail(Error error);

    CardSlots m_slot;
    bool m_opened = false;
    std::vector<uint8_t> m_atr;
    int m_lastError = ERROR_NONE;
};

} // namespace hal

#pragma once
// Several cards in the field at once: detect them all, then activate one
// of them at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CProtocolExt.h"
#include "CardType.h"
#include "Export.h"

namespace nfc {

class NOLVEX_EXPORT CCardStack {
public:
    struct Card {
        std::string uid;
        uint32_t type = 0; // CardType bits
    };

    explicit CCardStack(CProtocolExt& packet);
    virtual ~CCardStack();
    CCardStack(const CCardStack&) = delete;
    CCardStack& operator=(const CCardStack&) = delete;

    // Appends one Card per detected card (the vector is not cleared).
    virtual bool waitCards(uint32_t timeoutMs, std::vector<Card>* cards) const;
    virtual bool activateCard(const Card& card, bool iso4) const;
    virtual bool deactivateLastCard() const;
    virtual Status getLastError() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace nfc

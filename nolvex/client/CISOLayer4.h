#pragma once
// ISO 14443-4 blocks (APDUs) to a card activated to layer 4.
#include <string>

#include "CProtocolExt.h"
#include "Export.h"

namespace nfc {

class NOLVEX_EXPORT CISOLayer4 {
public:
    explicit CISOLayer4(CProtocolExt& packet);
    virtual ~CISOLayer4();
    CISOLayer4(const CISOLayer4&) = delete;
    CISOLayer4& operator=(const CISOLayer4&) = delete;

    // A failed exchange resets the field: the card must be activated again.
    virtual bool exchangeTPDU(const std::string& tpdu, std::string* answer) const;
    virtual Status getLastError() const;

private:
    CProtocolExt& m_packet;
    mutable Status m_status = OK;
};

} // namespace nfc

#include "Protocols/Classic.h"

#include <utility>

namespace NFC {

// Every Classic reports the type code 8, whatever the search called it.
Classic::Classic(std::shared_ptr<ISO14443> iso14443, const std::vector<uint8_t>& uid,
                 const std::vector<uint8_t>& ats)
    : Tag(std::move(iso14443), MifareClassic4K, uid, ats)
{
}

std::shared_ptr<Classic> Classic::make(std::shared_ptr<ISO14443> iso14443, const std::vector<uint8_t>& uid,
                                       const std::vector<uint8_t>& ats)
{
    return std::make_shared<Classic>(std::move(iso14443), uid, ats);
}

} // namespace NFC

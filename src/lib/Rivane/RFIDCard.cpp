#include "RFIDCard.h"

#include "String.h"

namespace RFID {

std::shared_ptr<Card> Card::make(const std::shared_ptr<NFC::Tag>& tag, const std::string& name)
{
    return std::make_shared<Card>(static_cast<Type>(tag->type()), String::toHex(tag->uid()), name);
}

} // namespace RFID

/*
 * Moves byte strings and repeated items between standard containers and the packet buffers of
 * CProtocol. The loads copy data out, so results stay valid after the next receive, and the list
 * loads step from item to item with findItem.
 */
#include "CProtocolExt.h"

namespace nfc {

bool CProtocolExt::addToPacketBuf(uint8_t tag, const std::string& bytes)
{
    // Checked before the cast to 16 bits, which would turn a size of 65540 into 4.
    if (bytes.size() > MAX_PAYLOAD)
        return false;
    return addToPacket(tag, uint16_t(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data()));
}

bool CProtocolExt::loadFromPacketBuf(uint8_t tag, std::string* bytes) const
{
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    if (!bytes || !loadFromPacket(tag, &data, &length))
        return false;
    bytes->assign(reinterpret_cast<const char*>(data), length);
    return true;
}

bool CProtocolExt::loadFromPacketListOfInt(uint8_t tag, std::vector<uint32_t>* values) const
{
    if (!values || !readable())
        return false;
    const uint8_t* item = findItem(tag, nullptr);
    // The first item with the tag must be an integer or the whole call fails; later ones of
    // another length are merely skipped.
    if (!item || (item[1] << 8 | item[2]) != 4)
        return false;
    // The next search starts behind this item's data. Even an empty item advances by its 3-byte
    // header, so the loop ends.
    for (; item; item = findItem(tag, item + HEADER_SIZE + (item[1] << 8 | item[2]))) {
        if ((item[1] << 8 | item[2]) != 4)
            continue; // only 4-byte items are integers
        const uint8_t* d = item + HEADER_SIZE;
        values->push_back(uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]);
    }
    return true;
}

bool CProtocolExt::loadFromPacketListOfBuf(uint8_t tag, std::vector<std::string>* values) const
{
    if (!values || !readable())
        return false;
    const uint8_t* item = findItem(tag, nullptr);
    if (!item)
        return false;
    // Empty items are kept as empty strings, so the entries match the items one for one.
    for (; item; item = findItem(tag, item + HEADER_SIZE + (item[1] << 8 | item[2])))
        values->emplace_back(reinterpret_cast<const char*>(item + HEADER_SIZE), size_t(item[1] << 8 | item[2]));
    return true;
}

} // namespace nfc

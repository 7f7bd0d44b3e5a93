/*
 * Builds the base tag object from the contactless layer and the type, UID and ATS of a found tag;
 * the layer is shared, the byte vectors are copied.
 */
#include "Common/NFCTag.h"

#include <utility>

namespace NFC {

Tag::Tag(std::shared_ptr<ISO14443> iso14443, Type type, const std::vector<uint8_t>& uid,
         const std::vector<uint8_t>& ats)
    : m_iso14443(std::move(iso14443)), m_type(type), m_uid(uid), m_ats(ats)
{
}

std::shared_ptr<Tag> Tag::make(std::shared_ptr<ISO14443> iso14443, Type type,
                               const std::vector<uint8_t>& uid, const std::vector<uint8_t>& ats)
{
    return std::make_shared<Tag>(std::move(iso14443), type, uid, ats);
}

} // namespace NFC

#pragma once
// A card as read, written or created: type code, UID text, the name of the
// layout (template) that produced it and its content under '/'-separated keys.
#include "Common/NFCTag.h"
#include "VariantMap.h"

#include <cstdint>
#include <memory>
#include <string>

namespace RFID {

class Card {
public:
    using Type = uint32_t;  // the tag's NFC::Tag::Type code

    Card(Type type, const std::string& uid, const std::string& name, const VariantMap& data = VariantMap())
        : m_type(type), m_uid(uid), m_name(name), m_data(data)
    {
    }
    virtual ~Card() = default;

    // The tag's type and UID (upper-case hexadecimal), the name, no data.
    static std::shared_ptr<Card> make(const std::shared_ptr<NFC::Tag>& tag, const std::string& name);
    // An independent copy.
    virtual std::shared_ptr<Card> clone() const { return std::make_shared<Card>(*this); }

    Type type() const { return m_type; }
    const std::string& uidstr() const { return m_uid; }
    const std::string& name() const { return m_name; }
    const VariantMap& data() const { return m_data; }
    VariantMap& data() { return m_data; }
    void setData(const VariantMap& data) { m_data = data; }

private:
    Type m_type;
    std::string m_uid;
    std::string m_name;
    VariantMap m_data;
};

} // namespace RFID

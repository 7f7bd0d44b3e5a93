#pragma once
// The fields a layout's card data may hold, as a tree of member names: a
// section holds fields, a list holds entries of one shape under their
// indexes, with its count "_size". Card data naming anything else is no data
// of the layout: a write or create of it is refused before the card is
// touched. Each field also says what it holds (kind, unit or range), which
// is what the README's card data table of the layout is checked against.
#include "Cards/RecordCodec.h"
#include "MQTT/Members.h"
#include "VariantMap.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace RFID {

class CardFields {
public:
    // What a field holds, as a client reads and writes it.
    struct Value {
        MQTT::MemberKind kind = MQTT::MemberKind::Text;
        std::string unit{};
        double min = 0;
        double max = 0;
    };
    static Value whole(double lo, double hi);
    static Value text(const std::string& form);
    static Value textOf(unsigned bytes);  // a text the card holds in that many bytes
    static Value flag();
    // What a field of a record holds (not of its flag byte or reserved bytes).
    static Value of(const records::Field& field);

    // A field by its '/'-separated path; a "#" piece stands for any entry of
    // a list there.
    CardFields& add(const std::string& path, const Value& value);
    // The fields of a record under prefix (a flag byte's bits below its key).
    CardFields& add(const std::string& prefix, const records::Record& record);
    // A list at path whose entries are records.
    CardFields& list(const std::string& path, const records::Record& entry);

    // The first key of data (in key order) that names no field, cut after
    // its first unknown piece ("product0/nosuch"); none when every key is a
    // field or a section. What lies below a field is the field's value:
    // its kind is the layout's to check.
    std::optional<std::string> unknown(const VariantMap& data) const;

    // The members of the card data as its JSON document holds them: a
    // section is an object, a list (or a section whose members are its
    // indexes) a list whose items are "*", no "_size" (the list's length).
    // Throws std::logic_error for a field added without what it holds.
    MQTT::Members members() const;

private:
    struct Node {
        std::map<std::string, Node> members;
        std::shared_ptr<Node> entries;  // a list: the shape of every entry
        std::optional<Value> value;     // a field: what it holds
    };
    Node* at(const std::string& path);
    Node m_root;
};

} // namespace RFID

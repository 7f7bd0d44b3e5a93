#pragma once
// The fields a layout's card data may hold, as a tree of member names: a
// section holds fields, a list holds entries of one shape under their
// indexes, with its count "_size". Card data naming anything else is no data
// of the layout: a write or create of it is refused before the card is
// touched.
#include "Cards/RecordCodec.h"
#include "VariantMap.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace RFID {

class CardFields {
public:
    // A field or section by its '/'-separated path; a "#" piece stands for
    // any entry of a list there.
    CardFields& add(const std::string& path);
    // The fields of a record under prefix (a flag byte's bits below its key).
    CardFields& add(const std::string& prefix, const records::Record& record);
    // A list at path whose entries are records.
    CardFields& list(const std::string& path, const records::Record& entry);

    // The first key of data (in key order) that names no field, cut after
    // its first unknown piece ("product0/nosuch"); none when every key is a
    // field or a section. What lies below a field is the field's value:
    // its kind is the layout's to check.
    std::optional<std::string> unknown(const VariantMap& data) const;

private:
    struct Node {
        std::map<std::string, Node> members;
        std::shared_ptr<Node> entries;  // a list: the shape of every entry
    };
    Node m_root;
};

} // namespace RFID

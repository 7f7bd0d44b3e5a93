#include "Cards/CardFields.h"

#include <sstream>

namespace RFID {

CardFields& CardFields::add(const std::string& path)
{
    Node* node = &m_root;
    std::istringstream pieces(path);
    for (std::string piece; std::getline(pieces, piece, '/');) {
        if (piece == "#") {
            node->members["_size"];
            if (!node->entries)
                node->entries = std::make_shared<Node>();
            node = node->entries.get();
        } else {
            node = &node->members[piece];
        }
    }
    return *this;
}

CardFields& CardFields::add(const std::string& prefix, const records::Record& record)
{
    const std::string under = prefix.empty() ? "" : prefix + "/";
    for (const records::Field& field : record.fields) {
        if (field.kind == records::Kind::Reserved)
            continue;
        add(under + field.key);
        if (field.kind == records::Kind::Flags)
            for (const auto& [bit, name] : record.flags)
                add(under + field.key + "/" + name);
    }
    return *this;
}

CardFields& CardFields::list(const std::string& path, const records::Record& entry)
{
    return add(path + "/#", entry);
}

std::optional<std::string> CardFields::unknown(const VariantMap& data) const
{
    for (const std::string& key : data.keys()) {
        const Node* node = &m_root;
        size_t start = 0;
        while (start <= key.size() && (!node->members.empty() || node->entries)) {
            const size_t slash = std::min(key.find('/', start), key.size());
            const std::string piece = key.substr(start, slash - start);
            const auto member = node->members.find(piece);
            if (member != node->members.end())
                node = &member->second;
            else if (node->entries && records::isIndex(piece))
                node = node->entries.get();
            else
                return key.substr(0, slash);
            start = slash + 1;
        }
    }
    return std::nullopt;
}

} // namespace RFID

/*
 * Builds the tree of member names a layout accepts and answers two questions from it. The add and
 * list calls turn paths and record descriptions into nodes through at, which makes whatever nodes
 * are missing. Then unknown follows card data keys down that tree, and members walks the whole
 * tree to list it as the JSON document shows it. A layout's fields are therefore added first, and
 * a leaf needs its value by the time members is called.
 */
#include "Cards/CardFields.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace RFID {

namespace {

constexpr const char* CountPiece = "_size";

} // namespace

// Flag bytes and reserved bytes have no value of their own and throw; add for a record sorts both
// out before it calls here.
CardFields::Value CardFields::of(const records::Field& field)
{
    using records::Kind;
    switch (field.kind) {
    case Kind::U8:
        return whole(0, 0xFF);
    case Kind::U16:
        return whole(0, 0xFFFF);
    case Kind::U32:
        return whole(0, 0xFFFFFFFF);
    case Kind::Timestamp:
        return text("YYYY-MM-DDThh:mm:ssZ");
    case Kind::Date:
        return text("YYYY-MM-DD");
    case Kind::Text:
        return textOf(field.width);
    case Kind::Bool:
        return flag();
    case Kind::Hex:
    case Kind::InstanceId:
        return text("hexadecimal, " + std::to_string(field.width) + " bytes");
    case Kind::Flags:
    case Kind::Reserved:
        break;
    }
    throw std::logic_error(std::string("no value of its own: ") + field.key);
}

CardFields::Value CardFields::whole(double lo, double hi)
{
    return {MQTT::MemberKind::Integer, "", lo, hi};
}

CardFields::Value CardFields::text(const std::string& form)
{
    // The unit slot carries the form. The range stays 0 to 0, and members copies a range for
    // integers only.
    return {MQTT::MemberKind::Text, form};
}

CardFields::Value CardFields::textOf(unsigned bytes)
{
    return text("at most " + std::to_string(bytes) + " bytes");
}

CardFields::Value CardFields::flag()
{
    return {MQTT::MemberKind::Boolean};
}

// An empty path gives the root. For "a/#/b" the walk goes from the root to a, then to the one
// shape shared by a's entries, then to b.
CardFields::Node* CardFields::at(const std::string& path)
{
    Node* node = &m_root;
    std::istringstream pieces(path);
    for (std::string piece; std::getline(pieces, piece, '/');) {
        if (piece == "#") {
            // The bare lookup makes the count member, so that unknown accepts the list's "_size"
            // key.
            node->members[CountPiece];
            if (!node->entries)
                node->entries = std::make_shared<Node>();
            node = node->entries.get();
        } else {
            node = &node->members[piece];
        }
    }
    return node;
}

CardFields& CardFields::add(const std::string& path, const Value& value)
{
    at(path)->value = value;
    return *this;
}

CardFields& CardFields::add(const std::string& prefix, const records::Record& record)
{
    const std::string under = prefix.empty() ? "" : prefix + "/";
    for (const records::Field& field : record.fields) {
        if (field.kind == records::Kind::Reserved)
            continue;
        if (field.kind != records::Kind::Flags) {
            add(under + field.key, of(field));
            continue;
        }
        at(under + field.key);
        // A flag byte becomes a section: a bit named "x" under the key "flags" is added as
        // "flags/x".
        for (const auto& [bit, name] : record.flags)
            add(under + field.key + "/" + name, flag());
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
        // The walk stops at a leaf, leaving deeper pieces unchecked, or once the key is used up:
        // for the last piece slash is the key's length, so start lands one past it.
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

MQTT::Members CardFields::members() const
{
    std::vector<MQTT::Member> out;
    std::set<std::string> seen;
    // The tree is the layout's own and a few levels deep; a stack keeps the
    // walk in order without recursion.
    std::vector<std::pair<const Node*, std::string>> stack{{&m_root, ""}};
    while (!stack.empty()) {
        // A copy, since pop_back destroys the stack's own pair.
        const auto [node, path] = stack.back();
        stack.pop_back();
        const auto& members = node->members;
        // A level whose members are its count and indexes is a list in the
        // JSON document (as two period passes are), like one of "#" entries.
        const bool indexed = !members.empty() && std::all_of(members.begin(), members.end(), [](const auto& m) {
            return m.first == CountPiece || records::isIndex(m.first);
        });
        const bool list = node->entries || indexed;
        // The root has no path and is not listed. Entries "0" and "1" of an indexed section both
        // come here as "*": only the first is listed, but the children of both are still walked.
        if (!path.empty() && seen.insert(path).second) {
            MQTT::Member member{path};
            if (list) {
                member.kind = MQTT::MemberKind::List;
            } else if (!members.empty()) {
                member.kind = MQTT::MemberKind::Object;
            } else if (node->value) {
                member.kind = node->value->kind;
                member.unit = node->value->unit;
                if (member.kind == MQTT::MemberKind::Integer) {
                    member.min = node->value->min;
                    member.max = node->value->max;
                }
            } else {
                throw std::logic_error("the card field " + path + " does not say what it holds");
            }
            out.push_back(member);
        }
        const std::string under = path.empty() ? "" : path + "/";
        std::vector<std::pair<const Node*, std::string>> next;
        if (node->entries)
            next.emplace_back(node->entries.get(), under + "*");
        for (const auto& [name, child] : members)
            if (name != CountPiece)
                next.emplace_back(&child, under + (list ? "*" : name));
        // Pushed in reverse because the last one pushed is popped first: parents come out before
        // their children, and siblings in the map's order.
        stack.insert(stack.end(), next.rbegin(), next.rend());
    }
    return MQTT::Members(std::move(out));
}

} // namespace RFID

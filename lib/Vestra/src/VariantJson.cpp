#include "VariantJson.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "String.h"
#include "Utils.h"
#include "VariantMap.h"

using nlohmann::json;

namespace VariantJson {

namespace {

// Integers are 32-bit: the low 32 bits are kept. One that did not fit is
// marked as cut, so that a checked conversion refuses it instead of taking
// the cut value for the one sent.
Variant fromInteger(const json& value)
{
    if (!value.is_number_unsigned() && value.get<int64_t>() < 0) {
        const int64_t number = value.get<int64_t>();
        const auto low = static_cast<int32_t>(static_cast<uint32_t>(number));
        return number < INT32_MIN ? Variant::cutInteger(low, Variant::Integer) : Variant(static_cast<int>(low));
    }
    const uint64_t number = value.get<uint64_t>();
    const auto low = static_cast<uint32_t>(number);
    return number > UINT32_MAX ? Variant::cutInteger(low, Variant::Unsigned) : Variant(static_cast<unsigned int>(low));
}

} // namespace

Variant fromScalar(const json& value)
{
    switch (value.type()) {
    case json::value_t::string:
        return Variant(value.get_ref<const std::string&>());
    case json::value_t::boolean:
        return Variant(value.get<bool>());
    case json::value_t::number_unsigned:
    case json::value_t::number_integer:
        return fromInteger(value);
    case json::value_t::number_float: {
        Variant result;
        result = value.get<double>();
        return result;
    }
    default:
        return Variant();
    }
}

json toJson(const Variant& value)
{
    switch (value.type()) {
    case Variant::Null:
        return nullptr;
    case Variant::String: {
        const std::string text = value.toString();
        if (!text.empty() && text.front() == '{') {
            // Only well-formed JSON is taken as an object; any other text,
            // such as a message that merely starts with '{', stays a string.
            json parsed = json::parse(text, nullptr, false);
            if (!parsed.is_discarded())
                return parsed;
        }
        return text;
    }
    case Variant::Integer:
        return value.toInt();
    case Variant::Unsigned:
        return value.toUInt();
    case Variant::Double:
        return value.toDouble();
    case Variant::Boolean:
        return value.toBool();
    case Variant::Map:
        return json::parse(value.toString());
    }
    return value.toString();
}

void flatten(const json& document, bool withCounts, const Sink& sink)
{
    if (!document.is_structured()) {
        if (!document.is_null())
            sink("", fromScalar(document));
        return;
    }
    if (document.is_array() && withCounts)
        sink("_size", Variant(static_cast<unsigned int>(document.size())));

    // Walked with an explicit stack and one key buffer, so that the depth of
    // a document from outside costs neither call stack nor copies of keys.
    struct Frame {
        const json* node;
        json::const_iterator next;
        size_t index;
        size_t keyLength;
    };
    std::vector<Frame> stack{{&document, document.cbegin(), 0, 0}};
    std::string key;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.node->cend()) {
            stack.pop_back();
            continue;
        }
        const json& item = *frame.next;
        key.resize(frame.keyLength);
        if (stack.size() > 1)
            key += '/';
        key += frame.node->is_object() ? frame.next.key() : std::to_string(frame.index);
        ++frame.next;
        ++frame.index;
        if (item.is_structured()) {
            if (item.is_array() && withCounts)
                sink(key + "/_size", Variant(static_cast<unsigned int>(item.size())));
            // An empty container has no leaf to stand for it: a marker keeps
            // it, so that the indices of a list around it stay 0..n-1.
            if (item.empty())
                sink(key, Variant::emptyContainer(item.is_array()));
            else
                stack.push_back({&item, item.cbegin(), 0, key.size()});
        } else {
            sink(key, fromScalar(item));
        }
    }
}

namespace {

constexpr const char* countPiece = "_size";

// A list index as written by flatten: decimal digits without leading zero.
bool isIndex(const std::string& piece)
{
    if (piece.empty() || piece.size() > 9 || (piece.size() > 1 && piece[0] == '0'))
        return false;
    return std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One level of the key tree: the pieces found below it, each with the index
// of its own level. Levels live in one vector so that no depth is recursed.
struct Level {
    std::map<std::string, size_t> children;
    bool isList = false;
    std::map<std::string, size_t> slots;  // a list's pieces by their position
};

// Decides whether a level is a list and, if so, where each piece goes.
void classify(Level& level, bool mayBeList)
{
    const auto& children = level.children;
    level.isList = mayBeList && !children.empty() && std::all_of(children.begin(), children.end(), [&](const auto& child) {
                       return isIndex(child.first) && std::stoul(child.first) < children.size();
                   });
    if (!level.isList)
        return;
    // Distinct indices below the count: each is its own position.
    for (const auto& child : children)
        level.slots.emplace(child.first, std::stoul(child.first));
}

// The pieces of a key that make levels; a count piece ends them and makes
// the key write nothing. Keys are split again in each pass rather than kept
// split, so that long keys never cost more than one key's pieces at a time.
std::vector<std::string> piecesOf(const std::string& key, bool sizeIsCount, bool& writes)
{
    std::vector<std::string> pieces = String::tokenizeV(key, "/");
    writes = true;
    if (sizeIsCount) {
        const auto count = std::find(pieces.begin(), pieces.end(), countPiece);
        if (count != pieces.end()) {
            pieces.erase(count, pieces.end());
            writes = false;
        }
    }
    return pieces;
}

} // namespace

json rebuild(const Entries& entries, const RebuildRules& rules)
{
    std::vector<Level> levels(1);
    bool writes = true;
    for (const auto& entry : entries) {
        size_t level = 0;
        for (const std::string& piece : piecesOf(entry.first, rules.sizeIsCount, writes)) {
            const auto [child, added] = levels[level].children.try_emplace(piece, levels.size());
            level = child->second;
            if (added)
                levels.emplace_back();
        }
    }

    for (size_t i = 0; i < levels.size(); ++i)
        classify(levels[i], i != 0 || rules.topLevelLists);

    json result;
    for (const auto& [key, value] : entries) {
        const std::vector<std::string> pieces = piecesOf(key, rules.sizeIsCount, writes);
        if (pieces.empty())
            continue;  // no level at all: nothing to place
        json* node = &result;
        size_t level = 0;
        for (const std::string& piece : pieces) {
            // The JSON library throws type error 305 when the node is of
            // another kind, as when a key holds a value and has keys below it.
            if (levels[level].isList)
                node = &(*node)[levels[level].slots.at(piece)];
            else
                node = &(*node)[piece];
            level = levels[level].children.at(piece);
        }
        // A marker gives way to entries stored below it later.
        if (writes && !(value.isEmptyContainer() && !levels[level].children.empty()))
            *node = toJson(value);
    }
    return result;
}

void store(Entries& entries, const std::string& key, const Variant& value)
{
    if (value.type() != Variant::Map) {
        entries[key] = value;
        return;
    }
    const VariantMap map = value.toMap();
    for (const std::string& below : map.keys())
        entries[key + "/" + below] = map[below];
}

Variant collect(const Entries& entries, const std::string& key, Cut cut)
{
    VariantMap below;
    auto take = [&](const std::string& entry, const Variant& value) {
        size_t slash;
        if (cut == Cut::AfterKey) {
            const size_t at = entry.find(key);
            slash = entry.find('/', at == std::string::npos ? 0 : at + key.size());
        } else {
            slash = entry.find('/');
        }
        below.set(entry.substr(slash + 1), value);
    };

    if (key.find_first_of("*?") == std::string::npos) {
        // Without wildcards the pattern "key/*" is a plain prefix.
        const std::string prefix = key + "/";
        for (auto it = entries.lower_bound(prefix);
             it != entries.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            take(it->first, it->second);
    } else {
        const std::string pattern = key + "/*";
        for (const auto& [entry, value] : entries)
            if (Utils::match(entry, pattern))
                take(entry, value);
    }
    if (below.empty())
        return Variant();
    try {
        try {
            return Variant(below);
        } catch (const json::type_error& e) {
            if (e.id != 316)
                throw;
            // Texts from cards may hold any byte: shown with U+FFFD instead.
            VariantMap shown;
            for (const std::string& entry : below.keys()) {
                const Variant& value = below[entry];
                if (value.type() != Variant::String) {
                    shown[entry] = value;
                    continue;
                }
                const std::string quoted = json(value.toString()).dump(-1, ' ', false, json::error_handler_t::replace);
                shown[entry] = Variant(json::parse(quoted).get<std::string>());
            }
            return Variant(shown);
        }
    } catch (const json::exception&) {
        // Levels that disagree (a value that is also a prefix) cannot be one
        // document: the getters' documented failure, a null Variant.
        return Variant();
    }
}

} // namespace VariantJson

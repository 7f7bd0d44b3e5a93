#pragma once
// The path-key scheme shared by VariantMap and SettingStore: JSON documents
// flattened into '/'-keyed Variants and rebuilt from them.
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "Variant.h"

namespace VariantJson {

using Entries = std::map<std::string, Variant>;
using Sink = std::function<void(const std::string& key, const Variant& value)>;

// The Variant of a JSON scalar: strings, booleans, negative integers as
// signed and other integers as unsigned 32-bit values, floats, null. An
// integer beyond 32 bits keeps its low 32 bits, marked as cut
// (Variant::cutInteger), so that Number::fromVariant refuses it.
Variant fromScalar(const nlohmann::json& value);
// The JSON of a Variant by its type. A String text beginning with '{' is
// taken as JSON when it parses; a Map text must parse.
nlohmann::json toJson(const Variant& value);

// Hands every leaf of the document to the sink under its path key. With
// counts, a list at key P also gives "P/_size". An empty object or list
// below the top gives Variant::emptyContainer under its key; an empty
// document gives nothing (but its count).
void flatten(const nlohmann::json& document, bool withCounts, const Sink& sink);

struct RebuildRules {
    bool topLevelLists;  // the top level may be a list, not only an object
    bool sizeIsCount;    // a "_size" piece is a list's count, not a member name
};
// Rebuilds the document from path keys. A level is a list only when its
// pieces are exactly the plain decimal indices 0..n-1; any other numeric
// piece is a member name. So no key can make a list longer than the entries
// it holds, and no object is turned into a list. Throws nlohmann type error
// 305 when a key holds a value and is also the prefix of other keys.
nlohmann::json rebuild(const Entries& entries, const RebuildRules& rules);

// Stores the value under key; a Map value is spread below the key.
void store(Entries& entries, const std::string& key, const Variant& value);

enum class Cut {
    AfterKey,       // keep what follows the key and its '/'
    AfterFirstSlash // keep what follows the entry's first '/'
};
// The entries below the key ('*' and '?' in it are wildcards) as a Map
// Variant, or a null Variant when there are none.
Variant collect(const Entries& entries, const std::string& key, Cut cut);

} // namespace VariantJson

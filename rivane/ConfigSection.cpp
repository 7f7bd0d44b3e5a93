#include "ConfigSection.h"

namespace {

// The member at key of an object; a lookup in anything else throws the JSON
// library's type error 305. Null when the object lacks the key.
const nlohmann::json* member(const nlohmann::json& node, const char* key)
{
    if (!node.is_object())
        (void)node[key];  // throws type_error 305 for a non-object
    const auto it = node.find(key);
    return it == node.end() ? nullptr : &*it;
}

const nlohmann::json* lookup(const nlohmann::json& root, ConfigSection::Path path)
{
    const nlohmann::json* node = &root;
    for (const char* key : path) {
        node = member(*node, key);
        if (!node)
            return nullptr;
    }
    return node;
}

} // namespace

void ConfigSection::merge(const nlohmann::json& value)
{
    update(value);  // one level; type_error 312 for a non-object
}

const nlohmann::json& ConfigSection::value(Path path) const
{
    if (const nlohmann::json* found = lookup(*this, path))
        return *found;
    if (const nlohmann::json* fallback = lookup(defaultValues(), path))
        return *fallback;
    static const nlohmann::json null;
    return null;
}

std::string ConfigSection::readString(Path path) const
{
    return value(path).get<std::string>();
}

bool ConfigSection::readBool(Path path) const
{
    return value(path).get<bool>();
}

uint32_t ConfigSection::readUInt32(Path path) const
{
    return value(path).get<uint32_t>();
}

int32_t ConfigSection::readInt32(Path path) const
{
    return value(path).get<int32_t>();
}

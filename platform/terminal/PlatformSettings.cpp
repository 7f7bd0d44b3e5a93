/*
 * Looks up single values in the JSON settings file. Each lookup goes through document, which reads
 * the environment variable and parses the file again, so nothing is cached and an edit shows at
 * the next call. A result without a value means broken settings, already reported on standard
 * error; an absent key yields the caller's fallback instead.
 */
#include "PlatformSettings.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace platform::settings {
namespace {

using nlohmann::json;

// The settings document: an empty object without a file, none when the file
// is unreadable or does not parse (reported here).
std::optional<json> document(std::string& path)
{
    const char* env = std::getenv(ENV);
    // Unset and empty count alike as no file: the empty object has no keys, so lookups end in
    // their fallback.
    if (!env || !*env)
        return json::object();
    path = env;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
        return std::nullopt;
    }
    try {
        json doc = json::parse(in);
        if (!doc.is_object()) {
            std::fprintf(stderr, "%s: the settings are not a JSON object\n", path.c_str());
            return std::nullopt;
        }
        return doc;
    } catch (const json::exception& e) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), e.what());
        return std::nullopt;
    }
}

// Keeps absent and wrong apart: with fallback 1 for "boardType", {} gives 1, while
// {"boardType":"1"} is reported and gives no value.
template <typename T, typename Check>
std::optional<T> value(const char* key, const T& fallback, Check isKind, const char* kind)
{
    std::string path;
    const std::optional<json> doc = document(path);
    if (!doc)
        return std::nullopt;
    const auto it = doc->find(key);
    if (it == doc->end())
        return fallback;
    if (!isKind(*it)) {
        std::fprintf(stderr, "%s: \"%s\" must be %s\n", path.c_str(), key, kind);
        return std::nullopt;
    }
    return it->template get<T>();
}

} // namespace

std::optional<int64_t> integer(const char* key, int64_t fallback)
{
    // The test is on the JSON number's type, so 3 passes and 3.0 is refused.
    return value<int64_t>(key, fallback, [](const json& j) { return j.is_number_integer(); }, "an integer");
}

std::optional<bool> boolean(const char* key, bool fallback)
{
    return value<bool>(key, fallback, [](const json& j) { return j.is_boolean(); }, "true or false");
}

std::optional<std::string> text(const char* key, const std::string& fallback)
{
    return value<std::string>(key, fallback, [](const json& j) { return j.is_string(); }, "a text");
}

// Absence at either level, the object or the name in it, gives the fallback; a wrong kind at
// either level gives no value.
std::optional<std::string> text(const char* key, const std::string& name, const std::string& fallback)
{
    std::string path;
    const std::optional<json> doc = document(path);
    if (!doc)
        return std::nullopt;
    const auto it = doc->find(key);
    if (it == doc->end())
        return fallback;
    if (!it->is_object()) {
        std::fprintf(stderr, "%s: \"%s\" must be an object\n", path.c_str(), key);
        return std::nullopt;
    }
    const auto entry = it->find(name);
    if (entry == it->end())
        return fallback;
    if (!entry->is_string()) {
        std::fprintf(stderr, "%s: \"%s\".\"%s\" must be a text\n", path.c_str(), key, name.c_str());
        return std::nullopt;
    }
    return entry->get<std::string>();
}

} // namespace platform::settings

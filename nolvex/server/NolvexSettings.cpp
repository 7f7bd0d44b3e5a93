/*
 * Finds the settings file, parses it as JSON and checks each entry before storing it. load()
 * starts from the defaults and overwrites what the file names, so a partial file is valid. The
 * first problem ends the load with a message and no settings.
 */
#include "NolvexSettings.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace nfc {
namespace {

// 1-based line of a byte offset in the text.
size_t lineOf(const std::string& text, size_t offset)
{
    // Clamping keeps the iterator inside the text when the error lies at its end.
    offset = std::min(offset, text.size());
    return size_t(std::count(text.begin(), text.begin() + long(offset), '\n')) + 1;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parseKey(const nlohmann::json& value, std::array<uint8_t, 8>& key)
{
    if (!value.is_string())
        return false;
    const std::string& text = value.get_ref<const std::string&>();
    // Exactly 16 characters are required, which also keeps both indexes below in range.
    if (text.size() != 2 * key.size())
        return false;
    for (size_t i = 0; i < key.size(); ++i) {
        const int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // The first digit is the high half: "A5" gives 10 << 4 | 5, that is 0xA5.
        key[i] = uint8_t(high << 4 | low);
    }
    return true;
}

} // namespace

std::string NolvexSettings::path()
{
    const char* overridden = std::getenv("NOLVEX_SETTINGS");
    // A variable that is set but empty counts as unset.
    return overridden && *overridden ? overridden : NOLVEX_SETTINGS_FILE;
}

std::optional<NolvexSettings> NolvexSettings::load(const std::string& path, std::string* error)
{
    NolvexSettings settings;
    std::ifstream file(path);
    if (!file)
        return settings;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto fail = [&](const std::string& problem) {
        if (error)
            *error = "Nolvex settings " + path + ": " + problem;
        return std::nullopt;
    };

    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        return fail("line " + std::to_string(lineOf(text, e.byte ? e.byte - 1 : 0)) + ": does not parse (" +
                    e.what() + ")");
    }
    if (!json.is_object())
        return fail("not a JSON object");
    for (const auto& [name, value] : json.items()) {
        if (name == "chipKind") {
            // The type test must come first, since get() throws on a string and no handler here
            // catches that. Comparing in 64 bits refuses 4294967297, which would become 1 in 32
            // bits.
            if (!value.is_number_integer() || (value.get<int64_t>() != 1 && value.get<int64_t>() != 2))
                return fail("\"chipKind\" must be 1 (RC663) or 2 (AS3911B)");
            settings.chipKind = value.get<uint32_t>();
        } else if (name == "samGen1HostKey") {
            if (!parseKey(value, settings.samGen1HostKey))
                return fail("\"samGen1HostKey\" must be a string of 16 hexadecimal digits");
        } else {
            // Unknown names are refused, so a misspelt setting cannot silently leave its default
            // in force.
            return fail("unknown setting \"" + name + "\"");
        }
    }
    return settings;
}

} // namespace nfc

/*
 * Reads optional JSON members, edits key=value lines in text files and takes single words from
 * small files. The jsonTryToSet overloads leave the destination as it was when the member is
 * absent, so callers fill in their defaults first. setValue drives the file editors in a fixed
 * order: regexExists chooses between append and the pair uncomment, then updateValue. firstWord
 * reports a problem through its second argument, and serialNumber turns that into a log line and a
 * fallback.
 */
#include "Helpers.h"

#include "JsonMember.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "Journald.h"
#include "Log.h"
#include "Number.h"
#include "Paths.h"
#include "Process.h"
#include "RegularFile.h"
#include "Utils.h"

namespace Vaduzided {

Paths& paths()
{
    // Built on the first call and shared from then on: the reference lets a change made by one
    // caller reach the others.
    static Paths instance;
    return instance;
}

namespace Helpers {

void jsonTryToSet(const nlohmann::json& object, const std::string& key, bool& destination)
{
    if (object.contains(key))
        destination = JsonMember::as<bool>(object.at(key), key);
}

void jsonTryToSet(const nlohmann::json& object, const std::string& key, uint32_t& destination)
{
    if (!object.contains(key))
        return;
    const auto& value = object.at(key);
    // A text or a boolean is refused here, so the conversions below only meet numbers. A fraction
    // such as 2.9 gives 2.
    if (!value.is_number())
        throw std::invalid_argument("Value of key '" + key + "' is not a number");
    // Converted as the JSON library would (a fraction is cut off), but only
    // a number that fits: -1 or 1e300 would wrap or be undefined.
    const std::optional<uint32_t> number =
        value.is_number_float() ? Number::truncated<uint32_t>(value.get<double>()) : Number::inRange<uint32_t>(Number::fromJson(value));
    if (!number)
        throw std::out_of_range("'" + key + "' must be a number from 0 to 4294967295, not " + value.dump());
    destination = *number;
}

void jsonTryToSet(const nlohmann::json& object, const std::string& key, std::string& destination)
{
    if (object.contains(key))
        destination = JsonMember::as<std::string>(object.at(key), key);
}

void jsonTryToSet(const nlohmann::json& object, const std::string& key, Journald::LogLevel& destination)
{
    // Seeded with the present level, so an absent key writes the same level back. The range test
    // comes before the cast: 8 throws and the destination keeps its value.
    uint32_t value = destination;
    jsonTryToSet(object, key, value);
    if (value > Journald::Debug)
        throw std::out_of_range("'" + key + "' must be a log level from 0 to 7, not " + std::to_string(value));
    destination = static_cast<Journald::LogLevel>(value);
}

bool regexExists(const std::string& regex, const std::string& file)
{
    std::ifstream in(file);
    if (!in)
        return false;
    // regex_match needs the whole line to fit, so a pattern meant to find a commented-out key has
    // to allow for the leading "#" itself.
    const std::regex expression(regex, std::regex::ECMAScript);
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, expression))
            return true;
    return false;
}

bool uncomment(const std::string& pattern, const std::string& file)
{
    // The pattern selects the lines and one leading "#" is taken off each: "#Key=a" becomes
    // "Key=a". It goes into the sed script as it stands, so it has to be a sed expression without
    // "/". sed also succeeds when no line matches.
    return Process::run({"sed", "-i", "/" + pattern + "/s/^#//g", file}).ok();
}

bool updateValue(const std::string& pattern, const std::string& line, const std::string& file)
{
    // Only the matched part is replaced, so the pattern must span the line for the old value to
    // vanish.
    return Process::run({"sed", "-i", "s/" + pattern + "/" + line + "/g", file}).ok();
}

bool append(const std::string& line, const std::string& file)
{
    std::ofstream out(file, std::ios::app);
    out << line << '\n';
    return true;
}

bool setValue(const std::string& pattern, const std::string& line, const std::string& file)
{
    // Appending comes first as the way out, because sed reports success on a file without a match
    // and the key would then be missing unnoticed.
    if (!regexExists(pattern, file))
        return append(line, file);
    if (!uncomment(pattern, file))
        return false;
    return updateValue(pattern, line, file);
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The length test keeps the subtraction from wrapping when the suffix is longer than the text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string serialNumber()
{
    static const char* fallback = "K00000000";
    const std::string& path = paths().serialNumber;
    std::string problem;
    const std::optional<std::string> token = firstWord(path, &problem);
    if (!token) {
        Log::error("Could not read the serial number: %s", problem.c_str());
        return fallback;
    }
    return *token;
}

std::optional<std::string> firstWord(const std::string& path, std::string* problem)
{
    // Far more than a word of these files takes.
    const RegularFile::Contents file = RegularFile::read(path, 4096);
    std::istringstream in(file.text);
    std::string word;
    // A file of blanks alone fails the extraction and is reported as empty, while a failed read
    // passes on its own problem text.
    if (file && in >> word)
        return word;
    if (problem)
        *problem = file ? "'" + path + "' is empty" : file.problem;
    return std::nullopt;
}

} // namespace Helpers
} // namespace Vaduzided

#pragma once
// Small helpers of the inspector: optional JSON request fields, key=value
// edits of configuration files, the device serial number.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace Vaduzided::Journald {
enum LogLevel : unsigned;
}

namespace Vaduzided::Helpers {

// Sets `destination` from the member `key` when it is present; a value of the
// wrong kind throws the JSON library's type error, a number that does not fit
// the destination (a log level past 7 included) std::out_of_range.
void jsonTryToSet(const nlohmann::json& object, const std::string& key, bool& destination);
void jsonTryToSet(const nlohmann::json& object, const std::string& key, uint32_t& destination);
void jsonTryToSet(const nlohmann::json& object, const std::string& key, std::string& destination);
void jsonTryToSet(const nlohmann::json& object, const std::string& key, Journald::LogLevel& destination);

// Sets the line `line` for every line of `file` that fully matches `pattern`
// (uncommenting it), or appends it when none does.
bool setValue(const std::string& pattern, const std::string& line, const std::string& file);
bool regexExists(const std::string& regex, const std::string& file);
bool uncomment(const std::string& pattern, const std::string& file);
bool updateValue(const std::string& pattern, const std::string& line, const std::string& file);
bool append(const std::string& line, const std::string& file);
bool endsWith(const std::string& text, const std::string& suffix);

// First token of the serial-number file, "K00000000" when there is none.
std::string serialNumber();

// The first blank-separated word of a small regular file; none when there is
// no such file (a FIFO, a folder or a device in its place is not read) and
// problem, when given, says why.
std::optional<std::string> firstWord(const std::string& path, std::string* problem = nullptr);

} // namespace Vaduzided::Helpers

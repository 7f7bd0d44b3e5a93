#pragma once
// The broker settings that last connected, kept beside a service's settings
// file ("<file>.broker", owner-only: they hold the password): a service
// stopped while a move was on trial, whose file then holds settings that
// never connected, finds them again at its next start. The file holds one
// compact JSON object of the settings a connection is made with.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "MQTT/Schema.h"

namespace MQTT::KeptBroker {

inline constexpr const char* Suffix = ".broker";

inline std::string pathFor(const std::string& settingsFile)
{
    return settingsFile + Suffix;
}

// The settings kept in path, read through table: none when there is no
// file, or it holds anything the table refuses or no address (a damaged
// file is never put in force).
std::optional<nlohmann::json> read(const std::string& path, const Schema& table);

// Replaces the file whole or not at all (a temporary file, flushed and
// renamed), mode 0600. Empty on success, else why (never the settings).
std::string write(const std::string& path, const nlohmann::json& settings);

} // namespace MQTT::KeptBroker

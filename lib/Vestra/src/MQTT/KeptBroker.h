#pragma once
// The broker settings that last connected, kept beside a service's settings
// file ("<file>.broker", owner-only: they hold the password): a service
// stopped while a move was on trial, whose file then holds settings that
// never connected, finds them again at its next start. The file holds one
// compact JSON object of the settings a connection is made with. One rule
// reads it in every service, the Qt ones included: the checks a set of the
// same block passes, on the whole file.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MQTT/Schema.h"

namespace MQTT::KeptBroker {

inline constexpr const char* Suffix = ".broker";

inline std::string pathFor(const std::string& settingsFile)
{
    return settingsFile + Suffix;
}

// A service's broker block as a set of it is checked: the rules of its
// members and the names of the members that make the login.
struct Block {
    const Schema& table;
    std::string address = "url";  // the broker's address or host: never empty
    std::string user = "username";
    std::string password = "password";
    std::vector<std::string> required{};  // further members it must hold
};

// Far more than a broker block takes: a larger file is refused whole.
inline constexpr size_t MaxBytes = 4096;

// The settings kept in path, read through block: none when there is no
// file, or it is larger than MaxBytes, or it holds anything a set of the
// block would refuse (an unknown member, a bad value, no address, a login
// that cannot log in: a password without a user name): a damaged file is
// never put in force.
std::optional<nlohmann::json> read(const std::string& path, const Block& block);

// Replaces the file whole or not at all (a temporary file of its own,
// flushed and renamed over it), mode 0600; a symbolic link at path is
// replaced, never written through. Empty on success, else why (never the
// settings).
std::string write(const std::string& path, const nlohmann::json& settings);

} // namespace MQTT::KeptBroker

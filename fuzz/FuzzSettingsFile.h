#pragma once
// A service's settings file as the service reads it at start: the input is
// the file. Property: what the service made of it, saved by the service and
// read again, gives the same settings.
#include "FuzzInput.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <string>

namespace fuzz {

// The file at `path` (in the target's private folder) with the input's bytes.
inline std::string settingsFile(const std::string& name, const uint8_t* data, size_t size)
{
    const std::string path = privateFile(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
    return path;
}

inline void expectSameSettings(const nlohmann::json& first, const nlohmann::json& again)
{
    if (first != again)
        fail("a settings file read, saved and read again gave other settings");
}

} // namespace fuzz

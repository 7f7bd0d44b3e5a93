#pragma once
// Nolvex's own settings file (JSON). Its path is fixed at build time and
// may be overridden with the environment variable NOLVEX_SETTINGS; an
// absent file means the defaults. A file that does not parse, or a value of
// the wrong kind, refuses start-up.
//   {"chipKind": 1 | 2, "samGen1HostKey": "<16 hex digits>"}
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace nfc {

struct NolvexSettings {
    // 1: RC663, 2: AS3911B.
    uint32_t chipKind = 1;
    // The DES key that host authentication with a SAM of the first
    // generation starts from (never logged).
    std::array<uint8_t, 8> samGen1HostKey{};

    // The file in use: NOLVEX_SETTINGS when set, else the built-in path.
    static std::string path();
    // The settings of the file at the path; on failure, nothing, and the
    // reason (file, line where it applies, problem) in error.
    static std::optional<NolvexSettings> load(const std::string& path, std::string* error);
};

} // namespace nfc

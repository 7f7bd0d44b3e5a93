#pragma once
// The platform layer's own settings: a small JSON file named by the
// environment variable ULVO_TERMINAL_SETTINGS, built-in defaults without it.
// A file that does not parse, or a value of the wrong kind, is reported on
// standard error with the path and the parser's message, and the value is
// then missing: callers fail rather than run on defaults.
#include <cstdint>
#include <optional>
#include <string>

namespace platform::settings {

constexpr const char* ENV = "ULVO_TERMINAL_SETTINGS";

std::optional<int64_t> integer(const char* key, int64_t fallback);
std::optional<bool> boolean(const char* key, bool fallback);
std::optional<std::string> text(const char* key, const std::string& fallback);
// A text inside an object: key { "name": "..." }; fallback when absent.
std::optional<std::string> text(const char* key, const std::string& name, const std::string& fallback);

} // namespace platform::settings

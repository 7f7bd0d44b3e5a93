#pragma once
// The settings file on disk.
#include <string>

#include <nlohmann/json.hpp>

namespace ulvo::Savren::SettingsFile {

// Writes the document indented by 4 blanks to a temporary file beside
// `path`, flushes it to the disk and renames it over `path`, so a crash never
// leaves a truncated file. The file is readable by its owner only (it holds
// the broker password). False when any step failed; `path` is then unchanged.
bool write(const std::string& path, const nlohmann::json& document);

} // namespace ulvo::Savren::SettingsFile

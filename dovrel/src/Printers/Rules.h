#pragma once
// The kinds and ranges of the printers' settings blocks ("printer" in the
// settings file), for the checks of a set and of a file.
#include <string>
#include <vector>

#include "MQTT/Schema.h"
#include "Settings.h"

namespace ulvo::Dovrel::Printers {

// A setting read as a flag: true or false, also 0 or 1 as older files hold it.
::MQTT::Rule flagRule(const std::string& key);
// A whole number sent to the printer in `bits` bits.
::MQTT::Rule fieldRule(const std::string& key, unsigned bits);
// The Custom printers' block: code table, font type, upside-down printing.
const std::vector<::MQTT::Rule>& customRules();
// The block's valid keys merged into the store; each bad one is logged and
// keeps the value in force.
void mergeBlock(SettingStore& store, const std::vector<::MQTT::Rule>& rules, const nlohmann::json& block);
// The keys of every printer's block: the printer in use may change with the
// device, the settings stay.
const std::vector<::MQTT::Rule>& printerRules();

} // namespace ulvo::Dovrel::Printers

#pragma once
// One service's settings as the documentation check reads them: each rule
// of its settings table as JSON, and its built-in defaults where the program
// keeps them in one place.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MQTT/Members.h"
#include "MQTT/Schema.h"

namespace doctables {

nlohmann::json rulesJson(const std::vector<::MQTT::Rule>& rules);
// The members of a document a service takes: path, kind, unit and range.
nlohmann::json membersJson(const ::MQTT::Members& members);

// Each service's part, defined in a unit of its own (their headers share names).
nlohmann::json tenvik();
nlohmann::json dovrel();
nlohmann::json savren();
nlohmann::json vaduzided();
nlohmann::json rivane();
nlohmann::json lotvar();
nlohmann::json ostrel();

} // namespace doctables

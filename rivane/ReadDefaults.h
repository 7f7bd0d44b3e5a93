#pragma once
// What a card read takes when its request (card/read, and enable for the
// reads of a card found while searching) leaves a member out: the log
// entries it asks the card for. The README states them; tools/doc-tables
// prints them for its check.
#include <nlohmann/json.hpp>

namespace IPC::MQTT {

inline const nlohmann::json& readDefaults()
{
    static const nlohmann::json defaults = {{"usageLogs", 1}, {"topupLogs", 0}};
    return defaults;
}

} // namespace IPC::MQTT

#pragma once
// What the numbers of a GPS fix count, as the location half reads them (Qt's
// position attributes): by member, in each published document that carries
// them ("ulvo/gps/data", and the telemetry of "ulvo/location/data"). For a
// reader of the documents (tools/doc-tables).
#include <map>
#include <string>

std::map<std::string, std::map<std::string, std::string>> fixUnits();

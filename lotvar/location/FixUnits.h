#pragma once
// What the numbers of a GPS fix count, as the location half reads them (Qt's
// position attributes): by member, in each published document that carries
// them ("ulvo/gps/data", and the telemetry of "ulvo/location/data"); and
// what the numbers the route publishes count (its stops, its progress, the
// stops' distances). For a reader of the documents (tools/doc-tables).
#include <map>
#include <string>
#include <vector>

std::map<std::string, std::map<std::string, std::string>> fixUnits();

// The texts a published document's member takes, by document and member:
// the stop events' names in "ulvo/location/event" ("type"), each also in
// its legacy form (gps/legacyMode). For a reader of the documents.
std::map<std::string, std::map<std::string, std::vector<std::string>>> publishedValues();

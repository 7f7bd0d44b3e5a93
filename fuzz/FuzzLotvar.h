#pragma once
// The location service's settings for its fuzz targets: FuzzLotvar.cpp,
// linked into each, sets up an application object, drops Qt's messages and
// gives them one Configuration over a settings file of its own in a fresh
// folder (removed at exit).
#include "Configuration.h"

#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace fuzz {

Configuration& lotvarConfiguration();

// The input read as Lotvar reads a broker payload; nothing when Lotvar
// refuses it or it is no JSON object.
std::optional<QJsonObject> lotvarObject(const uint8_t* data, size_t size);

} // namespace fuzz

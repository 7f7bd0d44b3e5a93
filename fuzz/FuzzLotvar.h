#pragma once
// The location service's settings for its fuzz targets: FuzzLotvar.cpp,
// linked into each, sets up an application object, drops Qt's messages and
// gives them one Configuration over a settings file of its own in a fresh
// folder (removed at exit).
#include "Configuration.h"

namespace fuzz {

Configuration& lotvarConfiguration();

} // namespace fuzz

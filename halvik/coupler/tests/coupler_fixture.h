#pragma once
// Fresh process-wide records of the card library for each test: no coupler
// registered, the reader core forgotten, the route closed on its default port
// or on the given one.
#include "coupler/DedadCore.h"

#include <cstring>
#include <string>

namespace halviktest {

inline void resetCoupler(const std::string& port = "/dev/ttyUSB0")
{
    cfgCoupleur = CscCfgCoupleur{};
    g_CscLibraryOps = CscLibraryOps{};
    DedadCoreReset();
    g_DedadRoute.Config = CscRouteConfig{{}, 115200, -1, 0};
    std::strncpy(g_DedadRoute.Config.Port, port.c_str(), sizeof g_DedadRoute.Config.Port - 1);
}

} // namespace halviktest

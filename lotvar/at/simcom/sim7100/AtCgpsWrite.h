#pragma once
// Turns the SIMCOM GNSS receiver on or off, in a mode (1: stand-alone).
#include "at/Extended.h"

namespace at {
namespace simcom {
namespace sim7100 {

class AtCgpsWrite : public Extended {
public:
    AtCgpsWrite();
    bool execute(Comm* comm) override;
    QByteArray buildCommand();
    AtCgpsWrite& withOnOff(int value);
    AtCgpsWrite& withMode(int value);
};

} // namespace sim7100
} // namespace simcom
} // namespace at

#pragma once
// The NMEA output and constellations of an EC25 receiver, one line per
// configuration word that has a value.
#include "at/Extended.h"

namespace at {
namespace quectel {
namespace ec25 {

class AtQGpsCfgWrite : public Extended {
public:
    AtQGpsCfgWrite();
    AtQGpsCfgWrite& withGpsNmeaType(int value);
    AtQGpsCfgWrite& withGlonassNmeaType(int value);
    AtQGpsCfgWrite& withGalileoNmeaType(int value);
    AtQGpsCfgWrite& withBeidouNmeaType(int value);
    AtQGpsCfgWrite& withGsvExtNmeaType(int value);
    AtQGpsCfgWrite& withGnssConfig(int value);
    AtQGpsCfgWrite& withAutoGps(int value);
    bool execute(Comm* comm) override;
    QVector<QByteArray> buildCommand() const;
};

} // namespace ec25
} // namespace quectel
} // namespace at

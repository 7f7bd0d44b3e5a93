#pragma once
// The NMEA output of a UC20 receiver, one line per configuration word that
// has a value; the UC20 knows four of the EC25's words and its own
// "glonassenable".
#include "at/Extended.h"

namespace at {
namespace quectel {
namespace uc20 {

class AtQGpsCfgWrite : public Extended {
public:
    AtQGpsCfgWrite();
    AtQGpsCfgWrite& withGpsNmeaType(int value);
    AtQGpsCfgWrite& withGlonassNmeaType(int value);
    AtQGpsCfgWrite& withGlonassEnable(int value);
    AtQGpsCfgWrite& withAutoGps(int value);
    bool execute(Comm* comm) override;
    QVector<QByteArray> buildCommand() const;
};

} // namespace uc20
} // namespace quectel
} // namespace at

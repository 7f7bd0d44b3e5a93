#include "at/quectel/uc20/AtQGpsCfgWrite.h"

namespace at {
namespace quectel {
namespace uc20 {

namespace {

// Keys in the order their lines are sent, with their configuration words.
const Extended::KeyWords Words = {
    {"gps", "gpsnmeatype"},
    {"glonass", "glonassnmeatype"},
    {"glonass_enable", "glonassenable"},
    {"auto", "autogps"},
};

} // namespace

AtQGpsCfgWrite::AtQGpsCfgWrite() : Extended("at+qgpscfg", "+QGPSCFG: ", MaxResponseMillis) {}

AtQGpsCfgWrite& AtQGpsCfgWrite::withGpsNmeaType(int value)
{
    set("gps", value);
    return *this;
}

AtQGpsCfgWrite& AtQGpsCfgWrite::withGlonassNmeaType(int value)
{
    set("glonass", value);
    return *this;
}

AtQGpsCfgWrite& AtQGpsCfgWrite::withGlonassEnable(int value)
{
    set("glonass_enable", value);
    return *this;
}

AtQGpsCfgWrite& AtQGpsCfgWrite::withAutoGps(int value)
{
    set("auto", value);
    return *this;
}

QVector<QByteArray> AtQGpsCfgWrite::buildCommand() const
{
    return linePerKey(Words);
}

bool AtQGpsCfgWrite::execute(Comm* comm)
{
    return runLines(comm, buildCommand());
}

} // namespace uc20
} // namespace quectel
} // namespace at

#include "at/quectel/ec25/AtQGpsCfgWrite.h"

namespace at {
namespace quectel {
namespace ec25 {

namespace {

// Keys in the order their lines are sent, with their configuration words.
const Extended::KeyWords Words = {
    {"gps", "gpsnmeatype"},
    {"glonass", "glonassnmeatype"},
    {"galileo", "galileonmeatype"},
    {"beidou", "beidounmeatype"},
    {"gsvext", "gsvextnmeatype"},
    {"gnss", "gnssconfig"},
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

AtQGpsCfgWrite& AtQGpsCfgWrite::withGalileoNmeaType(int value)
{
    set("galileo", value);
    return *this;
}

AtQGpsCfgWrite& AtQGpsCfgWrite::withBeidouNmeaType(int value)
{
    set("beidou", value);
    return *this;
}

AtQGpsCfgWrite& AtQGpsCfgWrite::withGsvExtNmeaType(int value)
{
    set("gsvext", value);
    return *this;
}

AtQGpsCfgWrite& AtQGpsCfgWrite::withGnssConfig(int value)
{
    set("gnss", value);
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

} // namespace ec25
} // namespace quectel
} // namespace at

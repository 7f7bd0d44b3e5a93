// The built-in settings table: every key of the service with its default.
// Topic settings come in families: a published topic has the keys <name>,
// <name>Qos and <name>Retain, a subscribed one <name> and <name>Qos.
#include "Engine.h"

namespace {

using Table = QMap<QString, QVariant>;

// One row becomes three keys once addPublished() joins it with a section: the status row under
// gpspub gives gpspub/status = ulvo/gps/status, gpspub/statusQos = 2 and gpspub/statusRetain =
// true.
struct Published {
    const char* name;
    const char* topic;
    int qos;
    bool retain;
};

// There is no retain flag here, since in MQTT the publisher sets it; a row becomes two keys.
struct Subscribed {
    const char* name;
    const char* topic;
    int qos;
};

// N is deduced from the array, so a row added to a table is picked up with no count to adjust.
// QMap::insert() replaces the value of a key already present, so names must be unique within a
// section, also against another name with Qos or Retain appended.
template <size_t N>
void addPublished(Table& table, const char* section, const Published (&topics)[N])
{
    for (const Published& p : topics) {
        const QString key = QString("%1/%2").arg(section, p.name);
        table.insert(key, QString(p.topic));
        table.insert(key + "Qos", p.qos);
        table.insert(key + "Retain", p.retain);
    }
}

template <size_t N>
void addSubscribed(Table& table, const char* section, const Subscribed (&topics)[N])
{
    for (const Subscribed& s : topics) {
        const QString key = QString("%1/%2").arg(section, s.name);
        table.insert(key, QString(s.topic));
        table.insert(key + "Qos", s.qos);
    }
}

// Engine::connectOne() also takes the topic under gpspub/status as the will topic of the GPS
// client, so the broker announces a lost connection where the status is expected.
constexpr Published GpsPublished[] = {
    {"info", "ulvo/gps/info", 0, true},
    {"status", "ulvo/gps/status", 2, true},
    {"config", "ulvo/gps/config", 0, true},
    {"data", "ulvo/gps/data", 0, false},
    {"simInfo", "ulvo/gps/sim/info", 0, false},
    {"simStatus", "ulvo/gps/sim/status", 0, false},
    {"simError", "ulvo/gps/sim/error", 0, false},
};

// The simEnable, simDisable, simStart and simStop topics equal those of the same names in
// LocationPublished; a default changed on one side only would part the two.
constexpr Subscribed GpsSubscribed[] = {
    {"infoGet", "ulvo/gps/info/get", 0},
    {"statusGet", "ulvo/gps/status/get", 0},
    {"configGet", "ulvo/gps/config/get", 0},
    {"configSet", "ulvo/gps/config/set", 0},
    {"enable", "ulvo/gps/enable", 0},
    {"disable", "ulvo/gps/disable", 0},
    {"simEnable", "ulvo/gps/sim/enable", 0},
    {"simDisable", "ulvo/gps/sim/disable", 0},
    {"simStart", "ulvo/gps/sim/start", 0},
    {"simStop", "ulvo/gps/sim/stop", 0},
    {"simPause", "ulvo/gps/sim/pause", 0},
    {"simResume", "ulvo/gps/sim/resume", 0},
    {"simPosition", "ulvo/gps/sim/position", 0},
    {"simSpeed", "ulvo/gps/sim/speed", 0},
};

// As with the GPS table, the status topic doubles as the will topic, here of the location client.
constexpr Published LocationPublished[] = {
    {"info", "ulvo/location/info", 0, true},
    {"status", "ulvo/location/status", 2, true},
    {"config", "ulvo/location/config", 0, true},
    {"route", "ulvo/location/route", 2, true},
    {"event", "ulvo/location/event", 0, false},
    {"data", "ulvo/location/data", 0, false},
    {"distances", "ulvo/location/distances", 0, false},
    {"error", "ulvo/location/error", 0, false},
    {"simEnable", "ulvo/gps/sim/enable", 0, false},
    {"simDisable", "ulvo/gps/sim/disable", 0, false},
    {"simStart", "ulvo/gps/sim/start", 0, false},
    {"simStop", "ulvo/gps/sim/stop", 0, false},
};

// The gpsInfo, gpsStatus and gpsData topics must match info, status and data in GpsPublished. MQTT
// delivers at the lower of the two QoS levels, so a status published with 2 arrives here with 0.
constexpr Subscribed LocationSubscribed[] = {
    {"infoGet", "ulvo/location/info/get", 0},
    {"statusGet", "ulvo/location/status/get", 0},
    {"configGet", "ulvo/location/config/get", 0},
    {"configSet", "ulvo/location/config/set", 0},
    {"routeGet", "ulvo/location/route/get", 0},
    {"routeSet", "ulvo/location/route/set", 0},
    {"routeStop", "ulvo/location/route/stop", 0},
    {"routeReschedule", "ulvo/location/route/reschedule", 0},
    {"dataGet", "ulvo/location/data/get", 0},
    {"odometer", "ulvo/location/odometer", 0},
    {"doors", "ulvo/location/doors", 0},
    {"offsetSet", "ulvo/location/offset/set", 0},
    {"gpsInfo", "ulvo/gps/info", 0},
    {"gpsStatus", "ulvo/gps/status", 0},
    {"gpsData", "ulvo/gps/data", 0},
    {"ignition", "ulvo/tenvik-lpc/event", 2},
    {"modemSignal", "ulvo/network/modem/signal", 0},
    {"modemState", "ulvo/network/modem/state", 0},
};

// Configuration answers from this table for keys the file lacks, reports file keys not found in it
// as unknown, and writes its missing entries to the file in save(). A new setting therefore needs
// an entry here.
Table makeDefaults()
{
    Table t;
    // Engine::applyOptions() lets start options override level, stderr and color; syslog comes
    // from the settings alone.
    t.insert("log/level", 2);
    t.insert("log/syslog", true);
    t.insert("log/stderr", false);
    t.insert("log/color", false);

    t.insert("mqtt/id", QString("lotvar"));
    t.insert("mqtt/broker", QString("localhost"));
    t.insert("mqtt/port", 1883);
    t.insert("mqtt/username", QString());
    t.insert("mqtt/password", QString());
    t.insert("mqtt/will_message", QString(R"({"service": false})"));
    t.insert("mqtt/will_topic", QString("ulvo/gps/status"));

    // The section names matter beyond grouping: Configuration::print() leaves out keys containing
    // "pub/" or "sub/", which keeps the topic families out of the startup listing.
    t.insert("gps/uere", 5.1);
    t.insert("gps/storeFixesFile", QString());
    t.insert("gps/legacyMode", false);
    addPublished(t, "gpspub", GpsPublished);
    addSubscribed(t, "gpssub", GpsSubscribed);

    // Ten minutes, the same as the fallback in AssistedData.cpp. The relative file name below
    // resolves against the folder of the settings file, which Engine::applyOptions() makes the
    // working folder.
    t.insert("assistedData/retry", 600000);
    t.insert("assistedData/url", QString("http://xtrapath1.izatcloud.net/xtra.bin"));
    t.insert("assistedData/port", 80);
    t.insert("assistedData/file", QString("agps.bin"));
    t.insert("assistedData/days", 7);

    t.insert("simulation/directory", QString("routes"));
    t.insert("simulation/updateIntervalMsec", 1000);
    t.insert("simulation/enabled", false);

    t.insert("RouteRecorder/enabled", false);
    t.insert("RouteRecorder/path", QString("./export/rec"));
    t.insert("RouteRecorder/keepDays", 2);
    t.insert("RouteRecorder/cleanupMins", 60);
    t.insert("RouteRecorder/ftp", QString());

    addPublished(t, "locpub", LocationPublished);
    addSubscribed(t, "locsub", LocationSubscribed);

    // The literal fixes the type held in the QVariant: 100 is stored as an int, 100.0 as a double.
    t.insert("location/statusInterval", 15000);
    t.insert("location/innerAreaRadius", 30);
    t.insert("location/outerAreaRadius", 100);
    t.insert("location/simulationResolution", 4);
    t.insert("location/distancesInterval", 5000);
    t.insert("location/blockEtaCalcMeters", 100.0);
    t.insert("location/offRouteDistanceMeters", 500.0);
    t.insert("location/deviationDistanceMeters", 250.0);
    t.insert("location/offRouteDirectionDegrees", 160.0);
    t.insert("location/offRouteDirectionEnabled", true);
    t.insert("location/oppositeDirectionIntervalSec", 30.0);
    t.insert("location/forwardDirectionIntervalSec", 30.0);

    t.insert("ast/idleSpeed", 1.38889);
    t.insert("ast/idleDuration", 5000);
    return t;
}

} // namespace

// Built during static initialisation, whose order across source files is not fixed: a static
// Configuration elsewhere could copy the map before it is filled.
const QMap<QString, QVariant> Engine::Defaults = makeDefaults();

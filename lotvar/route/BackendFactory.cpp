#include "BackendFactory.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>

#include <string>
#include <vector>

#include "Backend.h"
#include "Wkt.h"

namespace {

const QString BackendFactoryTag = QStringLiteral("[BackendFactory] ");

bool fail(const QString& message)
{
    qInfo().noquote() << BackendFactoryTag + message;
    return false;
}

// The first of the keys the object lacks, or empty text.
QString firstMissing(const QJsonObject& object, const QStringList& keys)
{
    for (const QString& key : keys)
        if (!object.contains(key))
            return key;
    return QString();
}

using ::MQTT::MemberKind;
constexpr bool Needed = true;
const char* const QiroLine = "WKT LINESTRING, longitude latitude, degrees";
const char* const QiroPoint = "WKT POINT, longitude latitude, degrees";
const char* const TramLine = "WKT LINESTRING, latitude longitude, degrees";
const char* const TramPoint = "WKT POINT, latitude longitude, degrees";

// Read by both dialects when there (Backend: offset, simulation, recording;
// Poi: a stop's own radii).
void addShared(std::vector<::MQTT::Member>& members, const std::string& stops)
{
    const std::vector<::MQTT::Member> shared = {
        {.path = "route/metadata", .kind = MemberKind::Object},
        {.path = "route/metadata/GpsPositionOffset", .kind = MemberKind::Integer, .unit = "metres"},
        {.path = stops + "/innerRadius", .kind = MemberKind::Integer, .unit = "metres"},
        {.path = stops + "/outerRadius", .kind = MemberKind::Integer, .unit = "metres"},
        {.path = "simulation", .kind = MemberKind::Boolean},
        {.path = "recording", .kind = MemberKind::Boolean},
        {.path = "record", .kind = MemberKind::Boolean},
    };
    members.insert(members.end(), shared.begin(), shared.end());
}

::MQTT::Members qiroMembers()
{
    std::vector<::MQTT::Member> members = {
        {.path = "routeId", .kind = MemberKind::Text, .required = Needed},
        {.path = "tripData", .kind = MemberKind::Object, .required = Needed},
        {.path = "route", .kind = MemberKind::Object, .required = Needed},
        {.path = "route/destination", .kind = MemberKind::Text, .required = Needed},
        {.path = "route/id", .kind = MemberKind::Text, .required = Needed},
        {.path = "route/route", .kind = MemberKind::Text, .required = Needed},
        {.path = "route/length", .kind = MemberKind::Number, .unit = "metres", .required = Needed},
        {.path = "route/geometry", .kind = MemberKind::Text, .unit = QiroLine, .required = Needed},
        {.path = "route/variant", .kind = MemberKind::Text},
        {.path = "route/stops", .kind = MemberKind::List, .required = Needed},
        {.path = "route/stops/*", .kind = MemberKind::Object},
        {.path = "route/stops/*/id", .kind = MemberKind::Integer, .required = Needed},
        {.path = "route/stops/*/stopId", .kind = MemberKind::Text, .required = Needed},
        {.path = "route/stops/*/stopName", .kind = MemberKind::Text, .required = Needed},
        {.path = "route/stops/*/stopCode", .kind = MemberKind::Text, .required = Needed},
        {.path = "route/stops/*/sequenceNumber", .kind = MemberKind::Integer, .required = Needed},
        {.path = "route/stops/*/geometry", .kind = MemberKind::Text, .unit = QiroPoint, .required = Needed},
        {.path = "mode", .kind = MemberKind::Number},
    };
    addShared(members, "route/stops/*");
    return ::MQTT::Members(std::move(members));
}

::MQTT::Members tramMembers()
{
    std::vector<::MQTT::Member> members = {
        {.path = "mode", .kind = MemberKind::Number, .required = Needed},
        {.path = "route", .kind = MemberKind::Object, .required = Needed},
        {.path = "route/id", .kind = MemberKind::Text, .required = Needed},
        {.path = "route/name", .kind = MemberKind::Text, .required = Needed},
        {.path = "route/geometry", .kind = MemberKind::Text, .unit = TramLine, .required = Needed},
        {.path = "pois", .kind = MemberKind::List, .required = Needed},
        {.path = "pois/*", .kind = MemberKind::Object},
        {.path = "pois/*/id", .kind = MemberKind::Integer, .required = Needed},
        {.path = "pois/*/name", .kind = MemberKind::Text, .required = Needed},
        {.path = "pois/*/type", .kind = MemberKind::Text, .required = Needed},
        {.path = "pois/*/ordinal", .kind = MemberKind::Integer, .required = Needed},
        {.path = "pois/*/geometry", .kind = MemberKind::Text, .unit = TramPoint, .required = Needed},
        {.path = "pois/*/destinationTime", .kind = MemberKind::Text},
    };
    addShared(members, "pois/*");
    return ::MQTT::Members(std::move(members));
}

bool evenPieces(const QJsonValue& geometry)
{
    return Wkt::lineStringPieces(geometry.toString()).size() % 2 == 0;
}

bool onePoint(const QJsonValue& geometry)
{
    return Wkt::pointPieces(geometry.toString()).size() == 2;
}

} // namespace

BackendFactory::~BackendFactory() = default;

const ::MQTT::Members& BackendFactory::members(Backend::Type type)
{
    static const ::MQTT::Members qiro = qiroMembers();
    static const ::MQTT::Members tram = tramMembers();
    return type == Backend::Qiro ? qiro : tram;
}

QStringList BackendFactory::required(Backend::Type type, const QString& path)
{
    QStringList names;
    const std::string prefix = path.toStdString() + "/";
    for (const ::MQTT::Member& member : members(type).list()) {
        if (!member.required || member.path.rfind(prefix, 0) != 0)
            continue;
        const std::string name = member.path.substr(prefix.size());
        if (name.find('/') == std::string::npos)
            names << QString::fromStdString(name);
    }
    return names;
}

Backend* BackendFactory::create(const QJsonDocument& document)
{
    if (isQiro(document)) {
        qInfo().noquote() << BackendFactoryTag + "Qiro backend detected";
        return new QiroBackend(document);
    }
    if (isTram(document)) {
        qInfo().noquote() << BackendFactoryTag + "Tram backend detected";
        return new TramBackend(document);
    }
    qInfo().noquote() << BackendFactoryTag + "Unknown backend type detected";
    return nullptr;
}

bool BackendFactory::isQiro(const QJsonDocument& document)
{
    const QJsonObject top = document.object();
    if (!top.contains("routeId"))
        return fail("Qiro: Field 'routeId' is missing");
    if (!top.value("tripData").isObject())
        return fail("Qiro: Field 'tripData' is missing");
    if (!top.value("route").isObject())
        return fail("Qiro: Field 'route' is missing");
    const QJsonObject route = top.value("route").toObject();
    const QString missing = firstMissing(route, required(Backend::Qiro, "route"));
    if (!missing.isEmpty())
        return fail("Qiro: Field 'route/" + missing + "' is missing");
    if (!evenPieces(route.value("geometry")))
        return fail("Qiro: Field 'route/geometry' has odd number of coordinates");
    if (!route.contains("variant"))
        qDebug().noquote() << BackendFactoryTag + "Qiro: Field 'route/variant' is missing";
    if (!route.value("stops").isArray())
        return fail("Qiro: Field 'route/stops' is missing");
    for (const QJsonValue element : route.value("stops").toArray()) {
        if (!element.isObject())
            return fail("Qiro: Field 'route/stops' should contain objects");
        const QJsonObject stop = element.toObject();
        const QString lacks = firstMissing(stop, required(Backend::Qiro, "route/stops/*"));
        if (!lacks.isEmpty())
            return fail("Qiro: Stop entry is missing field '" + lacks + "'");
        if (!onePoint(stop.value("geometry")))
            return fail("Qiro: Stop entry has wrong number of coordinates");
    }
    return true;
}

bool BackendFactory::isTram(const QJsonDocument& document)
{
    const QJsonObject top = document.object();
    if (!top.contains("mode"))
        return fail("Tram: Field 'mode' is missing");
    if (!top.value("route").isObject())
        return fail("Tram: Field 'route' is missing");
    const QJsonObject route = top.value("route").toObject();
    const QString missing = firstMissing(route, required(Backend::Tram, "route"));
    if (!missing.isEmpty())
        return fail("Tram: Field 'route/" + missing + "' is missing");
    if (!evenPieces(route.value("geometry")))
        return fail("Tram: Field 'route/geometry' has odd number of coordinates");
    if (!top.value("pois").isArray())
        return fail("Tram: Field 'pois' is missing");
    for (const QJsonValue element : top.value("pois").toArray()) {
        if (!element.isObject())
            return fail("Tram: Field 'pois' should contain objects");
        const QJsonObject poi = element.toObject();
        const QString lacks = firstMissing(poi, required(Backend::Tram, "pois/*"));
        if (lacks == QLatin1String("geometry"))
            return fail("Tram: Stop entry is missing field 'geometry'");
        if (!lacks.isEmpty())
            return fail("Tram: Poi entry is missing field '" + lacks + "'");
        if (!onePoint(poi.value("geometry")))
            return fail("Tram: Stop entry has wrong number of coordinates");
    }
    return true;
}

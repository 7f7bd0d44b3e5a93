#include "BackendFactory.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>

#include <initializer_list>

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
QString firstMissing(const QJsonObject& object, std::initializer_list<const char*> keys)
{
    for (const char* key : keys)
        if (!object.contains(QLatin1String(key)))
            return QString::fromLatin1(key);
    return QString();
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
    const QString missing = firstMissing(route, {"destination", "id", "route", "length", "geometry"});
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
        const QString lacks = firstMissing(stop, {"id", "stopId", "stopName", "stopCode", "sequenceNumber", "geometry"});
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
    const QString missing = firstMissing(route, {"id", "name", "geometry"});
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
        const QString lacks = firstMissing(poi, {"id", "name", "type", "ordinal"});
        if (!lacks.isEmpty())
            return fail("Tram: Poi entry is missing field '" + lacks + "'");
        if (!poi.contains("geometry"))
            return fail("Tram: Stop entry is missing field 'geometry'");
        if (!onePoint(poi.value("geometry")))
            return fail("Tram: Stop entry has wrong number of coordinates");
    }
    return true;
}

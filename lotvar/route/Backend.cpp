#include "Backend.h"

#include <QJsonArray>

#include <cmath>
#include <limits>

#include "Poi.h"
#include "Wkt.h"

int jsonInteger(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    if (d != std::floor(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(d);
}

Backend::Backend(const QJsonDocument& document, Type type)
    : mDocument(document)
    , mType(type)
{
}

Backend::~Backend() = default;

bool Backend::isRecEnabled()
{
    const QJsonObject top = root();
    if (top.contains("recording"))
        return top.value("recording").toBool();
    if (top.contains("record"))
        return top.value("record").toBool();
    return false;
}

int Backend::offsetFromRoute() const
{
    return jsonInteger(routeObject().value("metadata").toObject().value("GpsPositionOffset"));
}

void Backend::storeOffset(int offset)
{
    QJsonObject metadata;
    metadata.insert("GpsPositionOffset", offset);
    QJsonObject route = routeObject();
    route.insert("metadata", metadata);
    QJsonObject top = root();
    top.insert("route", route);
    mDocument.setObject(top);
}

bool Backend::simulationFlag() const
{
    const QJsonObject top = root();
    if (top.contains("simulation"))
        return top.value("simulation").toBool();
    if (top.contains("mode"))
        return top.value("mode").isDouble() && top.value("mode").toDouble() == 1.0;
    return false;
}

RoutePath Backend::pathFrom(const QJsonValue& geometry, bool latFirst) const
{
    const QStringList pieces = Wkt::lineStringPieces(geometry.toString());
    RoutePath path;
    path.reserve(pieces.size() / 2);
    // A trailing unpaired piece is dropped.
    for (int i = 0; i + 1 < pieces.size(); i += 2) {
        const double first = Wkt::number(pieces[i]);
        const double second = Wkt::number(pieces[i + 1]);
        path.append(latFirst ? QGeoCoordinate(first, second) : QGeoCoordinate(second, first));
    }
    return path;
}

QiroBackend::QiroBackend(const QJsonDocument& document)
    : Backend(document, Qiro)
{
}

QJsonValue QiroBackend::id() { return root().value("routeId"); }
QJsonValue QiroBackend::name() { return routeObject().value("route"); }
QJsonValue QiroBackend::trip() { return root().value("tripData"); }
int QiroBackend::gpsOffset() const { return offsetFromRoute(); }
void QiroBackend::setGpsOffset(int offset) { storeOffset(offset); }
RoutePath QiroBackend::getPath() { return pathFrom(routeObject().value("geometry"), false); }
bool QiroBackend::isSimulation() { return simulationFlag(); }

void QiroBackend::getPoi(QVector<Poi*>& pois)
{
    for (const QJsonValue stop : routeObject().value("stops").toArray())
        pois.append(new QiroPoi(stop.toObject()));
}

TramBackend::TramBackend(const QJsonDocument& document)
    : Backend(document, Tram)
{
}

QJsonValue TramBackend::id() { return routeObject().value("id"); }
QJsonValue TramBackend::name() { return routeObject().value("name"); }
QJsonValue TramBackend::trip() { return QJsonValue::Null; }
int TramBackend::gpsOffset() const { return offsetFromRoute(); }
void TramBackend::setGpsOffset(int offset) { storeOffset(offset); }
RoutePath TramBackend::getPath() { return pathFrom(routeObject().value("geometry"), true); }
bool TramBackend::isSimulation() { return simulationFlag(); }

void TramBackend::getPoi(QVector<Poi*>& pois)
{
    for (const QJsonValue stop : root().value("pois").toArray())
        pois.append(new TramPoi(stop.toObject()));
}

#include "Poi.h"

#include <QStringList>

#include <cmath>
#include <limits>

#include "Backend.h"
#include "Configuration.h"
#include "Wkt.h"

Poi::Poi(const QJsonObject& object)
    : mObject(object)
    , mDistance(std::numeric_limits<double>::quiet_NaN())
{
    const Configuration settings(nullptr);
    mInnerRadius = settings.get("location/innerAreaRadius").toInt();
    mOuterRadius = settings.get("location/outerAreaRadius").toInt();
}

Poi::~Poi() = default;

int Poi::snapIndex() const { return mSnapIndex; }
int Poi::elapsedMillis() const { return mElapsedMillis; }
double Poi::distanceFromVehicleSigned() const { return mDistance - mOffset; }
double Poi::distanceFromVehicle() const { return std::fabs(mDistance - mOffset); }
double Poi::actualDistanceFromVehicle() const { return std::fabs(mDistance); }
int Poi::innerRadius() const { return mInnerRadius; }
int Poi::outerRadius() const { return mOuterRadius; }
bool Poi::hasApproached() const { return mApproached; }
bool Poi::hasArrived() const { return mArrived; }
bool Poi::hasLeft() const { return mLeft; }
Poi::State Poi::state() const { return mState; }
void Poi::setSnapIndex(int index) { mSnapIndex = index; }
void Poi::setElapsedMillis(int millis) { mElapsedMillis = millis; }
void Poi::setApproached() { mApproached = true; }

void Poi::setDistanceFromVehicle(double distance, int offset)
{
    const double delta = std::fabs(distance) - std::fabs(mDistance);
    if (std::isnan(delta))
        setState(Unknown);
    else if (delta > 0)
        setState(Leaving);
    else if (delta < 0)
        setState(Approaching);
    else
        setState(Stationary);
    mDistance = distance;
    mOffset = offset;
}

void Poi::setState(State state)
{
    if (state != mPendingState) {
        mStateTimer.start();
        mPendingState = state;
    } else if (mStateTimer.isValid() && mStateTimer.elapsed() > DebounceMs) {
        mState = mPendingState;
    }
}

void Poi::setArrived()
{
    mApproached = true;
    mArrived = true;
    mArrivalTimer.start();
}

void Poi::setLeft()
{
    mApproached = true;
    mArrived = true;
    mLeft = true;
    if (mArrivalTimer.isValid()) {
        mElapsedMillis = static_cast<int>(mArrivalTimer.elapsed());
        mArrivalTimer.invalidate();
    }
}

void Poi::reset()
{
    mApproached = false;
    mArrived = false;
    mLeft = false;
}

QJsonValue Poi::toJsonValue() const
{
    if (mObject.isEmpty())
        return QJsonValue::Null;
    QJsonObject json = mObject;
    json.insert("snapIndex", snapIndex());
    json.insert("elapsedMillis",
                mArrivalTimer.isValid() ? static_cast<qint64>(mArrivalTimer.elapsed()) : qint64(elapsedMillis()));
    // Not a number before the first distance; the JSON writer makes it null.
    json.insert("distanceFromVehicle", distanceFromVehicle());
    return json;
}

QString Poi::toString() const
{
    const double signedDistance = mDistance - mOffset;
    const QString metres = std::isnan(signedDistance)
        ? QStringLiteral("N/A")
        : QString::number(static_cast<qint64>(std::floor(signedDistance + 0.5)));
    return QString("%1 m (%2) %3 [%4]").arg(metres).arg(id()).arg(name(), type());
}

bool Poi::operator==(const Poi& other) const { return id() == other.id(); }
bool Poi::operator!=(const Poi& other) const { return id() != other.id(); }

Poi& Poi::operator=(const Poi& other)
{
    mObject = other.mObject;
    setSnapIndex(other.snapIndex());
    setElapsedMillis(other.elapsedMillis());
    return *this;
}

int Poi::radius(const char* key, int fallback) const
{
    const QString name = QLatin1String(key);
    return mObject.contains(name) ? jsonInteger(mObject.value(name)) : fallback;
}

QGeoCoordinate Poi::point(bool latFirst) const
{
    const QStringList pieces = Wkt::pointPieces(mObject.value("geometry").toString());
    if (pieces.size() < 2)
        return QGeoCoordinate();
    const double first = Wkt::number(pieces[0]);
    const double second = Wkt::number(pieces[1]);
    return latFirst ? QGeoCoordinate(first, second) : QGeoCoordinate(second, first);
}

QiroPoi::QiroPoi(const QJsonObject& object)
    : Poi(object)
{
}

int QiroPoi::id() const { return jsonInteger(mObject.value("id")); }
int QiroPoi::sequence() const { return jsonInteger(mObject.value("sequenceNumber")); }
QGeoCoordinate QiroPoi::coords() const { return point(false); }
QString QiroPoi::name() const { return mObject.value("stopName").toString(); }
QString QiroPoi::type() const { return QStringLiteral("stop"); }
QString QiroPoi::arrivalTime() const { return QString(); }
void QiroPoi::setArrivalTime(const QString&) {}
int QiroPoi::innerRadius() const { return radius("innerRadius", mInnerRadius); }
int QiroPoi::outerRadius() const { return radius("outerRadius", mOuterRadius); }

TramPoi::TramPoi(const QJsonObject& object)
    : Poi(object)
{
}

int TramPoi::id() const { return jsonInteger(mObject.value("id")); }
int TramPoi::sequence() const { return jsonInteger(mObject.value("ordinal")); }
QGeoCoordinate TramPoi::coords() const { return point(true); }
QString TramPoi::name() const { return mObject.value("name").toString(); }
QString TramPoi::type() const { return mObject.value("type").toString(); }
QString TramPoi::arrivalTime() const { return mObject.value("destinationTime").toString(); }
void TramPoi::setArrivalTime(const QString& time) { mObject.insert("destinationTime", time); }
int TramPoi::innerRadius() const { return radius("innerRadius", mInnerRadius); }
int TramPoi::outerRadius() const { return radius("outerRadius", mOuterRadius); }

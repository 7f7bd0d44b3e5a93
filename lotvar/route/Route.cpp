#include "Route.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryFile>

#include <kml/dom.h>

#include <algorithm>
#include <cmath>

#include "Configuration.h"
#include "Number.h"
#include "SimulationPath.h"

namespace {

const QString RouteTag = QStringLiteral("[Route] ");
const QString Pending = QStringLiteral("PENDING");
const QString OnRoute = QStringLiteral("ON_ROUTE");
const QString Deviation = QStringLiteral("DEVIATION");
const QString OffRoute = QStringLiteral("OFF_ROUTE");

QString num(double value)
{
    return QString::number(value);
}

qint64 roundAway(double value)
{
    return static_cast<qint64>(std::round(value));
}

// A direction interval setting in whole milliseconds. Not a number of
// seconds a timer can hold: the built-in 30 s, with a warning naming the key.
int intervalMs(const Configuration& config, const char* key)
{
    const QString text = config.get(key).toString();
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (const auto ms = Number::truncated<int>(ok ? seconds * 1000 : std::nan(""), 0))
        return *ms;
    qWarning().noquote() << RouteTag + key + " is not a number of seconds from 0 to 2147483 : " + text
            + " (30 used)";
    return 30000;
}

} // namespace

Route::Route(const QJsonDocument& document, const Configuration& config, QObject* parent, PathMeasure::Mode measure)
    : QObject(parent)
    , mBackend(mFactory.create(document))
    , mConfig(config)
    , mRouteStatus(Pending)
    , mMeasure(measure)
{
    mDeadReckoningTimer.setInterval(3000);
    connect(&mDeadReckoningTimer, &QTimer::timeout, this, &Route::onTimeout);
    mOppositeDirectionTimer.setInterval(intervalMs(mConfig, "location/oppositeDirectionIntervalSec"));
    connect(&mOppositeDirectionTimer, &QTimer::timeout, this, &Route::oppositeDirectionConfirmed);
    mForwardDirectionTimer.setInterval(intervalMs(mConfig, "location/forwardDirectionIntervalSec"));
    connect(&mForwardDirectionTimer, &QTimer::timeout, this, &Route::correctDirectionConfirmed);
}

Route::~Route()
{
    qDeleteAll(mPois);
    if (mOwnSimulationFile)
        QFile::remove(mSimulationFile);
}

bool Route::init()
{
    if (!mBackend) {
        qInfo().noquote() << RouteTag + "Can not initialize route without a valid backend";
        return false;
    }
    if (!initPath())
        return false;
    if (mPath.isEmpty()) {
        qInfo().noquote() << RouteTag + "Can not initialize route without a valid path";
        return false;
    }
    if (!initPois()) {
        qInfo().noquote() << RouteTag + "Can not initialize route without valid POIs snap indeces";
        return false;
    }
    if (mPois.isEmpty()) {
        qInfo().noquote() << RouteTag + "Can not initialize route without valid POIs";
        return false;
    }
    if (isSimulation() && !loadSimulation())
        return false;
    mState.last = mPois.size() - 1;
    mLength = mMeasure.distanceInPath(mPath.size() - 1);
    return true;
}

bool Route::loadSimulation()
{
    const QDir folder(Configuration(nullptr).get("simulation/directory").toString());
    qInfo().noquote() << RouteTag + "Searching for simulation files in folder : " + folder.absolutePath();
    // The id is a literal prefix, never a wildcard pattern: "1*" must not
    // pick "12.a.nmea". Name order makes the choice the same everywhere.
    const auto matching = [&](const QString& suffix) {
        QStringList files;
        const QString prefix = id() + ".";
        for (const QFileInfo& entry : folder.entryInfoList(QDir::Files, QDir::Name)) {
            const QString name = entry.fileName();
            if (name.startsWith(prefix) && name.endsWith(suffix) && name.size() >= prefix.size() + suffix.size())
                files.append(entry.absoluteFilePath());
        }
        return files;
    };
    const QStringList nmea = matching(".nmea");
    qInfo().noquote() << RouteTag + "Found " + QString::number(nmea.size()) + " NMEA simulation file(s) for route : "
            + toString();
    if (!nmea.isEmpty() && loadSimulationFromNMEA(nmea.first()))
        return true;
    const QStringList kml = matching(".kml");
    qInfo().noquote() << RouteTag + "Found " + QString::number(kml.size()) + " KML simulation file(s) for route : "
            + toString();
    if (!kml.isEmpty() && loadSimulationFromKML(kml.first()))
        return true;
    qInfo().noquote() << RouteTag + "Creating new simulation file for route : " + toString();
    return createSimilationFile();
}

bool Route::loadSimulationFromNMEA(const QString& file)
{
    qInfo().noquote() << RouteTag + "Loading NMEA simulation file : " + file;
    mSimulationFile = file;
    return true;
}

bool Route::loadSimulationFromKML(const QString& file)
{
    qInfo().noquote() << RouteTag + "Loading KML simulation file : " + file;
    const RoutePath path = CoordOps::loadPathFromKML(file);
    if (path.isEmpty())
        return false;
    return saveTemporary(CoordOps::pathToNmea(path), QStringLiteral("Can not create the simulation file : "));
}

bool Route::createSimilationFile()
{
    int resolution = Configuration(nullptr).get("location/simulationResolution").toInt();
    if (resolution < 1 || resolution > 16)
        resolution = 1;
    const RoutePath points = CoordOps::linearInterpolation(mGeometry, resolution);
    return saveTemporary(CoordOps::pathToNmea(points), QStringLiteral("Can not create the simulation file"));
}

bool Route::saveTemporary(const QStringList& lines, const QString& createFailure)
{
    QTemporaryFile file(QStringLiteral("/dev/shm/simulation_XXXXXX.nmea"));
    file.setAutoRemove(false);
    if (!file.open()) {
        qInfo().noquote() << RouteTag + createFailure + (createFailure.endsWith(": ") ? file.fileTemplate() : QString());
        return false;
    }
    const QString name = file.fileName();
    file.close();
    qInfo().noquote() << RouteTag + "Saving temporary simulation file at " + name;
    if (!CoordOps::saveNmea(name, lines)) {
        qInfo().noquote() << RouteTag + "Can not initialize simulated route without the simulation file";
        QFile::remove(name);
        return false;
    }
    mSimulationFile = name;
    mOwnSimulationFile = true;
    return true;
}

void Route::exportToKml(const QString& fileName)
{
    kmldom::KmlFactory* factory = kmldom::KmlFactory::GetFactory();
    const auto placemarkAt = [factory](const std::string& name, const QGeoCoordinate& c) {
        kmldom::CoordinatesPtr coordinates = factory->CreateCoordinates();
        coordinates->add_latlng(c.latitude(), c.longitude());
        kmldom::PointPtr point = factory->CreatePoint();
        point->set_coordinates(coordinates);
        kmldom::PlacemarkPtr placemark = factory->CreatePlacemark();
        placemark->set_name(name);
        placemark->set_geometry(point);
        return placemark;
    };
    kmldom::CoordinatesPtr line = factory->CreateCoordinates();
    for (const QGeoCoordinate& c : qAsConst(mPath))
        line->add_latlng(c.latitude(), c.longitude());
    kmldom::LineStringPtr lineString = factory->CreateLineString();
    lineString->set_coordinates(line);
    kmldom::PlacemarkPtr pathMark = factory->CreatePlacemark();
    pathMark->set_name("Path");
    pathMark->set_geometry(lineString);
    kmldom::FolderPtr stops = factory->CreateFolder();
    stops->set_name("Stops");
    kmldom::FolderPtr others = factory->CreateFolder();
    others->set_name("Traffic Lights & Junctions");
    for (const Poi* poi : qAsConst(mPois)) {
        const QString name = "(" + QString::number(poi->id()) + ") " + poi->name() + " [" + poi->type() + "]";
        const bool stop = poi->type() == "station" || poi->type() == "stop";
        (stop ? stops : others)->add_feature(placemarkAt(name.toStdString(), poi->coords()));
    }
    kmldom::FolderPtr top = factory->CreateFolder();
    top->set_name(toString().toStdString());
    top->add_feature(pathMark);
    top->add_feature(stops);
    top->add_feature(others);
    const kmldom::KmlPtr kml = CoordOps::createKmlRoot(top);

    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCritical().noquote() << RouteTag + "ERROR: could not open for writing : " + fileName;
        return;
    }
    file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    file.write(CoordOps::serializeKml(kml, true));
}

bool Route::initPath()
{
    mGeometry = mBackend->getPath();
    // Checked before densifying: an invalid point is 0 m from everything,
    // and the dense path grows with the length.
    double length = 0;
    for (int i = 0; i < mGeometry.size(); ++i) {
        if (!mGeometry[i].isValid()) {
            qInfo().noquote() << RouteTag + "Can not initialize route with an invalid coordinate at point "
                    + QString::number(i) + " of its path";
            return false;
        }
        if (i > 0)
            length += mGeometry[i - 1].distanceTo(mGeometry[i]);
    }
    if (length > MaxLengthMetres) {
        qInfo().noquote() << RouteTag
                + QString("Can not initialize route longer than %1 km : %2 km")
                      .arg(MaxLengthMetres / 1000, 0, 'f', 0)
                      .arg(length / 1000, 0, 'f', 1);
        return false;
    }
    mPath = CoordOps::linearInterpolation(mGeometry, 1);
    mMeasure.reset(mPath);
    const int n = mPath.size();
    mCourses.resize(n);
    for (int i = 0; i + 1 < n; ++i)
        mCourses[i] = mPath[i].azimuthTo(mPath[i + 1]);
    if (n == 1)
        mCourses[0] = 0;
    else if (n > 1)
        mCourses[n - 1] = mCourses[n - 2];
    return true;
}

bool Route::initPois()
{
    mBackend->getPoi(mPois);
    // Each stop's snap scans the rest of the path.
    if (mPois.size() > MaxPois) {
        qInfo().noquote() << RouteTag
                + QString("Can not initialize route with more than %1 POIs : %2").arg(MaxPois).arg(mPois.size());
        return false;
    }
    qInfo().noquote() << RouteTag + QString("Snapping %1 POI(s) on Route : ").arg(mPois.size()) + name();
    const auto line = [](const Poi* poi, int idx, const QString& metres) {
        return RouteTag + QString("  [%1] %2 - ").arg(poi->sequence(), 2).arg(idx, 5) + metres + "m - ("
            + QString::number(poi->id()) + ") " + poi->name() + " [" + poi->type() + "]";
    };
    int from = 0;
    const int lastIndex = mPath.size() - 1;
    for (Poi* poi : qAsConst(mPois)) {
        const QGeoCoordinate coords = poi->coords();
        const int idx = CoordOps::snap(mPath, coords, from, 0);
        if (idx == -1) {
            qInfo().noquote() << line(poi, idx, QStringLiteral("N/A")) + " - FAILED: No snap.";
            return false;
        }
        const double d = coords.distanceTo(mPath[idx]);
        const QString metres = QString("%1").arg(d, 3, 'f', 2);
        if (d >= 200) {
            qCritical().noquote() << line(poi, idx, metres) + " - FAILED: Too Far (>200m).";
            return false;
        }
        if (d >= 30)
            qWarning().noquote() << line(poi, idx, metres) + " - Too Far (>30m).";
        else
            qInfo().noquote() << line(poi, idx, metres);
        poi->setSnapIndex(idx);
        from = std::min(idx + 1, lastIndex);
    }
    return true;
}

QString Route::id() const
{
    if (!mBackend)
        return QString();
    const QJsonValue value = mBackend->id();
    if (value.isString())
        return value.toString();
    // A number past the integers' range is written as it is, not cut.
    const double number = value.toDouble();
    const auto whole = Number::truncated<qint64>(number);
    return whole ? QString::number(*whole) : QString::number(number, 'g', 17);
}

QString Route::name() const
{
    return mBackend ? mBackend->name().toString() : QString();
}

QString Route::toString() const
{
    return "(" + id() + ") " + name();
}

bool Route::locationAccurate() const
{
    return mState.prev != -1 || mState.curr != -1 || mState.next != -1;
}

int Route::getProgress() const
{
    if (mLength <= 1)
        return 0;
    const double p = mDistanceOnRoute / mLength * 100;
    return p > 99.5 ? 100 : static_cast<int>(p);
}

QJsonValue Route::routeJsonValue() const
{
    QJsonObject object;
    object.insert("name", mBackend ? mBackend->name() : QJsonValue());
    object.insert("id", mBackend ? mBackend->id() : QJsonValue());
    object.insert("progress%", getProgress());
    object.insert("distanceOnRoute", mDistanceOnRoute);
    return object;
}

QJsonValue Route::tripJsonValue() const
{
    return mBackend ? mBackend->trip() : QJsonValue();
}

QJsonValue Route::prev() const
{
    const Poi* poi = findPoi(mState.prev);
    return poi ? poi->toJsonValue() : QJsonValue();
}

QJsonValue Route::curr() const
{
    const Poi* poi = findPoi(mState.curr);
    return poi ? poi->toJsonValue() : QJsonValue();
}

QJsonValue Route::next() const
{
    const Poi* poi = findPoi(mState.next);
    return poi ? poi->toJsonValue() : QJsonValue();
}

QVector<Poi*> Route::getPois() const
{
    if (mPois.isEmpty())
        qWarning().noquote() << RouteTag + "Returning empty poi vector.";
    return mPois;
}

bool Route::isSimulation() const
{
    if (!mBackend)
        return false;
    return mConfig.get("simulation/enabled").toBool() || mBackend->isSimulation();
}

bool Route::isRecEnabled() const
{
    return mBackend && mBackend->isRecEnabled();
}

Poi* Route::firstPoi() const
{
    return mPois.isEmpty() ? nullptr : mPois.first();
}

Poi* Route::findPoi(int index) const
{
    return index >= 0 && index < mPois.size() ? mPois[index] : nullptr;
}

Poi* Route::currPoi() const
{
    return findPoi(mState.curr);
}

Poi* Route::nextPoi(Poi* poi) const
{
    if (!poi)
        return findPoi(mState.next);
    const int i = findPoiIndex(poi);
    return i < 0 ? nullptr : findPoi(i + 1);
}

Poi* Route::prevPoi(Poi* poi) const
{
    if (!poi)
        return findPoi(mState.prev);
    const int i = findPoiIndex(poi);
    return i < 0 ? nullptr : findPoi(i - 1);
}

int Route::findPoiIndex(const Poi* poi) const
{
    for (int i = 0; i < mPois.size(); ++i)
        if (mPois[i] == poi)
            return i;
    return -1;
}

Poi* Route::findPoiById(int id) const
{
    for (Poi* poi : mPois)
        if (poi->id() == id)
            return poi;
    return nullptr;
}

Poi* Route::findFirstStop() const
{
    for (Poi* poi : mPois)
        if (poi->type() == "stop" || poi->type() == "station")
            return poi;
    return nullptr;
}

bool Route::firstStopReached() const
{
    const Poi* first = findFirstStop();
    if (!first)
        return false;
    const int index = findPoiIndex(first);
    return (mState.prev != -1 && index <= mState.prev) || (mState.curr != -1 && index <= mState.curr);
}

QJsonArray Route::poiSnap() const
{
    QJsonArray array;
    for (const Poi* poi : mPois)
        array.append(poi->snapIndex());
    return array;
}

QString Route::snapText(const CoordOps::SnapInfo& snap)
{
    return QString("real=%1 %2, snap=%3 %4, index=%5, distance=%6, dirDiff=%7, score=%8")
        .arg(snap.real.latitude(), 0, 'f', 8)
        .arg(snap.real.longitude(), 0, 'f', 8)
        .arg(snap.snap.latitude(), 0, 'f', 8)
        .arg(snap.snap.longitude(), 0, 'f', 8)
        .arg(snap.index)
        .arg(snap.distance, 0, 'g', 6)
        .arg(snap.dirDiff, 0, 'g', 6)
        .arg(snap.score, 0, 'g', 6);
}

// The per-fix cycle.

void Route::onPositionUpdated(const QGeoPositionInfo& fix)
{
    const CoordOps::SnapInfo snap = snapFix(fix);
    mCurrPosition = fix;
    updateRouteStatus(snap);
    updateLocationState(snap);
    printPosition(snap);
    printLocationState();
    mLastPosition = mCurrPosition;
    mSignalLost = false;
}

CoordOps::SnapInfo Route::snapFix(const QGeoPositionInfo& fix)
{
    const int size = mPath.size();
    int from = 0;
    int to = size;
    if (mRouteStatus == Pending) {
        to = size / 2;
    } else if (mRouteStatus != OffRoute) {
        const Poi* behind = mState.prev >= 3 ? findPoi(mState.prev - 3) : nullptr;
        from = behind ? behind->snapIndex() + 1 : 0;
        const Poi* beyond = mState.next != -1 ? findPoi(mState.next + 4) : nullptr;
        to = beyond ? beyond->snapIndex() : size;
    }
    if (mSignalLost && !mDeadReckoning) {
        qInfo().noquote() << RouteTag + "Signal Lost : Snap adjust to whole trip.";
        from = 0;
        to = size;
    }
    qDebug().noquote() << RouteTag + "Snap " + QString::number(fix.coordinate().latitude(), 'f', 8) + ", "
            + QString::number(fix.coordinate().longitude(), 'f', 8) + " between " + QString::number(from) + " and "
            + QString::number(to);
    CoordOps::SnapInfo snap = CoordOps::snap(mPath, mCourses, fix, from, to);
    if (mRouteStatus == Pending && (snap.dirDiff >= 100 || snap.distance >= 100)) {
        qWarning().noquote() << RouteTag
                + QString("Snap index, between (%1-%2), is incorrect : %3 (%4m, %5deg)")
                      .arg(from)
                      .arg(to)
                      .arg(snap.index)
                      .arg(snap.distance, 2, 'f', 2)
                      .arg(snap.dirDiff, 2, 'f', 1);
        snap = CoordOps::snap(mPath, mCourses, fix, 0, size);
        qWarning().noquote() << RouteTag
                + QString("Snapped again, for entire trip (0-%1) : %2 (%3m, %4deg)")
                      .arg(size)
                      .arg(snap.index)
                      .arg(snap.distance, 2, 'f', 2)
                      .arg(snap.dirDiff, 2, 'f', 1);
    }
    mLastSnapIndex = snap.index;
    return snap;
}

void Route::updateRouteStatus(const CoordOps::SnapInfo& snap)
{
    const double degrees = mConfig.get("location/offRouteDirectionDegrees").toDouble();
    const double offRoute = mConfig.get("location/offRouteDistanceMeters").toDouble();
    const double deviation = mConfig.get("location/deviationDistanceMeters").toDouble();
    const bool enabled = mConfig.get("location/offRouteDirectionEnabled").toBool();
    const double d = snap.distance;
    if (snap.index < 0) {
        qInfo().noquote() << RouteTag + "Could not snap coordinate on path : "
                + snap.real.toString(QGeoCoordinate::DegreesMinutesSecondsWithHemisphere);
        return;
    }
    if (mRouteStatus == Pending && !firstStopReached())
        return;
    if (deviation < d && d < offRoute) {
        qWarning().noquote() << RouteTag + "Route DEVIATION detected (>" + num(deviation) + " m) : " + num(d) + " m";
        setRouteStatus(Deviation);
        return;
    }
    if (d > offRoute) {
        qWarning().noquote() << RouteTag + "Vehicle Off Route detected (>" + num(offRoute) + " m) : " + num(d) + " m";
        setRouteStatus(OffRoute);
        return;
    }
    if (!enabled) {
        mOppositeDirectionTimer.stop();
        mForwardDirectionTimer.stop();
        setRouteStatus(OnRoute);
        return;
    }
    const double moved = mLastPosition.isValid() ? mLastPosition.coordinate().distanceTo(snap.real) : 0.0;
    if (moved >= 2 && snap.dirDiff >= degrees && d <= 100) {
        qWarning().noquote() << RouteTag + "Vehicle is moving in opposite direction (>" + num(degrees)
                + " degrees) : " + num(snap.dirDiff) + " degrees (distance=" + num(moved) + "m)";
        mForwardDirectionTimer.stop();
        if (mRouteStatus != OffRoute && !mOppositeDirectionTimer.isActive())
            mOppositeDirectionTimer.start();
        return;
    }
    if (mWrongDirection && degrees > snap.dirDiff) {
        qWarning().noquote() << RouteTag + "Vehicle is moving in correct direction (<" + num(degrees) + " degrees) : "
                + num(snap.dirDiff) + " degrees";
        mOppositeDirectionTimer.stop();
        if (!mForwardDirectionTimer.isActive())
            mForwardDirectionTimer.start();
        return;
    }
    mOppositeDirectionTimer.stop();
    mForwardDirectionTimer.stop();
    setRouteStatus(OnRoute);
}

void Route::oppositeDirectionConfirmed()
{
    qWarning().noquote() << RouteTag + "Vehicle is moving in the opposite direction for > "
            + num(mOppositeDirectionTimer.interval() / 1000.0) + " sec.";
    mOppositeDirectionTimer.stop();
    mWrongDirection = true;
    setRouteStatus(OffRoute);
}

void Route::correctDirectionConfirmed()
{
    qWarning().noquote() << RouteTag + "Vehicle is moving in the correct direction for > "
            + num(mForwardDirectionTimer.interval() / 1000.0) + " sec.";
    mForwardDirectionTimer.stop();
    mWrongDirection = false;
    setRouteStatus(OnRoute);
}

void Route::setRouteStatus(const QString& status)
{
    if (status == mRouteStatus)
        return;
    if (status == OffRoute) {
        mLastSnapIndex = -1;
        mState.reset(mPois.size());
        for (Poi* poi : qAsConst(mPois))
            poi->reset();
        emit locationAccurateChanged();
    }
    qInfo().noquote() << RouteTag + "Route Status changed : " + status;
    mRouteStatus = status;
    emit routeStatusChanged();
}

void Route::updateLocationState(const CoordOps::SnapInfo& snap)
{
    if (snap.index < 0) {
        qInfo().noquote() << RouteTag + "Skipping invalid snap fix : " + snapText(snap);
        return;
    }
    if (snap.distance > 50) {
        qWarning().noquote() << RouteTag + "Skipping Fix away from Path (>50 m) : " + num(snap.distance);
        return;
    }
    if (mConfig.get("location/offRouteDirectionEnabled").toBool() && snap.dirDiff > 100) {
        qWarning().noquote() << RouteTag + "Skipping Fix with snap direction difference (>100 degrees) : "
                + num(snap.dirDiff);
        return;
    }
    mDistanceOnRoute = mMeasure.distanceInPath(snap.index);
    updatePoiDistances(snap.index);
    updateState();
    emit snapInfo(snap.snap.latitude(), snap.snap.longitude(), snap.course);
}

void Route::updatePoiDistances(int index)
{
    const int offset = mBackend->gpsOffset();
    for (Poi* poi : qAsConst(mPois))
        poi->setDistanceFromVehicle(mMeasure.distance(index, poi->snapIndex()), offset);
}

void Route::printPosition(const CoordOps::SnapInfo& snap) const
{
    const QByteArray stamp = snap.timestamp.toUTC().toString("yyyy-MM-ddTHH:mm:ssZ").toUtf8();
    qInfo().noquote() << RouteTag
            + QString::asprintf("GPS: %.8f %.8f %.1f %s | Progress: %.03f/%.03fKm (%d%%) | SNAP: %d (%.01fm, %.01fdeg)",
                                snap.real.latitude(), snap.real.longitude(), snap.direction, stamp.constData(),
                                mDistanceOnRoute / 1000, mLength / 1000, getProgress(), snap.index, snap.distance,
                                snap.dirDiff);
}

void Route::printLocationState() const
{
    const auto text = [this](int index) {
        const Poi* poi = findPoi(index);
        return poi ? poi->toString() : QStringLiteral("<none>");
    };
    qInfo().noquote() << RouteTag + "Prev: " + text(mState.prev) + " | Curr: " + text(mState.curr) + " | Next: "
            + text(mState.next) + " | Ahead: " + text(mState.ahead);
}

// Dead reckoning, reschedule, GPS offset and stop distances.

void Route::onLostGpsSignal()
{
    mSignalLost = true;
    if (mLastSnapIndex == -1) {
        qInfo().noquote() << RouteTag + "Signal lost, cannot revert to dead reckoning until a valid fix is received";
        return;
    }
    qInfo().noquote() << RouteTag + "Signal lost, revert to dead reckoning";
    setDeadReckoning(true);
    mOppositeDirectionTimer.stop();
    mForwardDirectionTimer.stop();
}

void Route::setDeadReckoning(bool on)
{
    if (on == mDeadReckoning)
        return;
    if (on) {
        qWarning().noquote() << RouteTag + "Enabled Dead Reckoning (using odometer)";
        mDeadReckoning = true;
        mDeadReckoningTimer.start();
    } else {
        qWarning().noquote() << RouteTag + "Disabled Dead Reckoning";
        mDeadReckoning = false;
        mDeadReckoningTimer.stop();
    }
}

void Route::onTimeout()
{
    qWarning().noquote() << RouteTag + "Dead reckoning failed, waiting for input";
    setDeadReckoning(false);
}

void Route::onOdometer(quint32 meters)
{
    if (mLastOdometer == 0) {
        mLastOdometer = meters;
        return;
    }
    const quint32 previous = mLastOdometer;
    mLastOdometer = meters;
    if (mSignalLost)
        setDeadReckoning(true);
    if (!mDeadReckoning || mLastSnapIndex == -1)
        return;
    const qint32 delta = static_cast<qint32>(meters - previous);
    if (delta < 0) {
        qCritical().noquote() << RouteTag
                + QString("Invalid Odometer received : Last: %1 m | New: %2 m | Distance: %3 m")
                      .arg(previous)
                      .arg(meters)
                      .arg(delta);
        return;
    }
    const int index = mMeasure.findIndexAtDistance(mLastSnapIndex, delta);
    qInfo().noquote() << RouteTag
            + QString("Odometer received : Last: %1 m | New: %2 m | Distance: %3 m | Snap: %4")
                  .arg(previous)
                  .arg(meters)
                  .arg(delta)
                  .arg(index);
    const QGeoPositionInfo prediction = CoordOps::createPositionInfo(mPath, mLastPosition, mLastSnapIndex, index);
    // A path too short to predict on gives no position to process.
    if (prediction.isValid())
        onPrediction(prediction);
    mDeadReckoningTimer.start();
}

void Route::onPrediction(const QGeoPositionInfo& fix)
{
    const CoordOps::SnapInfo snap = snapFix(fix);
    qInfo().noquote() << RouteTag + "SNAP : " + snapText(snap);
    updateRouteStatus(snap);
    updateLocationState(snap);
    printPosition(snap);
    printLocationState();
    mLastPosition = fix;
}

void Route::setGpsOffset(qint32 offset)
{
    if (!mBackend || offset == mBackend->gpsOffset())
        return;
    qInfo().noquote() << RouteTag + "GPS Position Offset changed : " + QString::number(offset) + "m";
    mBackend->setGpsOffset(offset);
}

void Route::reschedule(const QJsonDocument& data)
{
    qInfo().noquote() << RouteTag + "Rescheduling Route : " + toString();
    for (const QJsonValue element : data.array()) {
        const QJsonObject entry = element.toObject();
        const QString arrival = entry.value("arrivalTime").toString();
        Poi* poi = findPoiById(jsonInteger(entry.value("id")));
        if (!poi)
            continue;
        qInfo().noquote() << RouteTag + arrival + " | (" + QString::number(poi->id()) + ") " + poi->name() + " ["
                + poi->type() + "]";
        poi->setArrivalTime(arrival);
    }
}

QJsonArray Route::stationDistances() const
{
    QJsonArray list;
    for (const Poi* poi : mPois) {
        if (poi->type() != "station" && poi->type() != "stop")
            continue;
        const double distance = poi->distanceFromVehicleSigned();
        QJsonObject entry;
        entry.insert("name", poi->name());
        entry.insert("id", poi->id());
        // Before the first distance update there is none to tell.
        entry.insert("distance", std::isnan(distance) ? QJsonValue() : QJsonValue(roundAway(distance)));
        entry.insert("arrivalTime", poi->arrivalTime());
        list.append(entry);
    }
    return list;
}

// Stop tracking.

void Route::updateState()
{
    if (locationAccurate()) {
        for (int i = 0; i <= mState.last; ++i)
            updatePoiState(i);
        return;
    }
    calibrate();
}

int Route::validStop(int index) const
{
    return index >= 0 && index < mPois.size() ? index : -1;
}

void Route::markServed(int end)
{
    for (int k = 0; k < end; ++k) {
        Poi* poi = mPois[k];
        poi->setApproached();
        poi->setArrived();
        if (poi->distanceFromVehicle() >= poi->innerRadius())
            poi->setLeft();
    }
}

void Route::calibrate()
{
    Poi* closest = findClosestPoi();
    if (!closest) {
        qWarning().noquote() << RouteTag + "Calibrating Position. No POI found within 200 meters";
        return;
    }
    qWarning().noquote() << RouteTag + "Calibrating Position. Closest POI is : " + closest->toString();
    const double d = closest->distanceFromVehicle();
    const int i = findPoiIndex(closest);
    if (i < 0) {
        qCritical().noquote() << RouteTag + "ERROR: Could not find POI index : " + closest->toString();
        return;
    }
    static const char* const trends[] = {"POI state is Unknown     : ", "POI State is Stationary  : ",
                                         "POI state is Approaching : ", "POI State is Leaving     : "};
    const Poi::State trend = closest->state();
    qWarning().noquote() << RouteTag + trends[trend] + closest->toString();
    if ((trend == Poi::Stationary || trend == Poi::Approaching) && d <= closest->innerRadius()
        && !closest->hasArrived()) {
        printPoiEvent("Arrived", i);
        closest->setArrived();
        mState.prev = i - 1;
        mState.curr = i;
        mState.next = validStop(i + 1);
        mState.ahead = validStop(i + 2);
        markServed(i);
        emit locationAccurateChanged();
        emit arrived(closest->toJsonValue(), i);
    } else if (trend == Poi::Leaving && d >= closest->innerRadius() && !closest->hasLeft()) {
        printPoiEvent("Leaving", i);
        closest->setLeft();
        mState.prev = i;
        mState.curr = -1;
        mState.next = validStop(i + 1);
        mState.ahead = validStop(i + 2);
        markServed(i + 1);
        emit locationAccurateChanged();
        emit leaving(closest->toJsonValue(), i);
    } else if (trend == Poi::Approaching && d <= closest->outerRadius() && !closest->hasApproached()) {
        printPoiEvent("Approaching", i);
        closest->setApproached();
        mState.next = i;
        mState.curr = -1;
        mState.ahead = validStop(i + 1);
        mState.prev = i - 1;
        markServed(i);
        emit locationAccurateChanged();
        emit approaching(closest->toJsonValue(), i);
    }
}

void Route::updatePoiState(int index)
{
    Poi* poi = findPoi(index);
    if (!poi)
        return;
    const qint64 d = roundAway(poi->distanceFromVehicle());
    if (d <= poi->outerRadius() && !poi->hasApproached()) {
        printPoiEvent("Approaching", index);
        poi->setApproached();
        emit approaching(poi->toJsonValue(), index);
    } else if (d <= poi->innerRadius() && !poi->hasArrived()) {
        printPoiEvent("Arrived", index);
        poi->setArrived();
        mState.curr = index;
        mState.next = validStop(index + 1);
        mState.ahead = validStop(index + 2);
        emit arrived(poi->toJsonValue(), index);
    } else if (poi->state() == Poi::Leaving && d >= poi->innerRadius() && poi->hasArrived() && !poi->hasLeft()) {
        printPoiEvent("Leaving", index);
        poi->setLeft();
        mState.prev = index;
        mState.curr = -1;
        emit leaving(poi->toJsonValue(), index);
    }
}

Poi* Route::findClosestPoi() const
{
    if (mPois.isEmpty())
        return nullptr;
    // The lowest distance; the first listed of equal ones.
    Poi* closest = nullptr;
    for (Poi* poi : mPois)
        if (!closest || poi->distanceFromVehicle() < closest->distanceFromVehicle())
            closest = poi;
    if (!closest || !(closest->distanceFromVehicle() <= 2.0 * closest->outerRadius()))
        return nullptr;
    return closest;
}

void Route::printPoiEvent(const QString& event, int index) const
{
    const Poi* poi = findPoi(index);
    if (!poi) {
        qCritical().noquote() << RouteTag + event + " at " + QString::number(index) + " : <none>";
        return;
    }
    const qint64 dist = roundAway(poi->distanceFromVehicle());
    const qint64 actual = roundAway(poi->actualDistanceFromVehicle());
    const int radius = event == "Approaching" ? poi->outerRadius() : poi->innerRadius();
    const qint64 err = radius - dist;
    const QString desc =
        ("(" + QString::number(poi->id()) + ") " + poi->name() + " [" + poi->type() + "]").leftJustified(50, ' ', true);
    const QString actualText = actual != dist ? QString("| Actual: %1m ").arg(actual, 3) : QString();
    const QString line = "Event : " + event.toUpper().leftJustified(11) + " | " + QString("%1").arg(index, 3) + " | "
        + desc + " | Dist: " + QString("%1").arg(dist, 3) + "m " + actualText + "| Radius: "
        + QString("%1").arg(radius, 3) + "m | Err: " + QString("%1").arg(err, 3) + "m";
    if (std::llabs(err) > 5)
        qCritical().noquote() << RouteTag + line + " *";
    else
        qWarning().noquote() << RouteTag + line;
}

#pragma once
// One loaded trip: the densified path with its stops snapped onto it, and
// per fix the snap, the route status, the distance travelled, every stop's
// distance from the vehicle and the stop tracking with its approach, arrival
// and departure events. Odometer readings carry the vehicle on while the
// GNSS signal is lost.
#include <QGeoPositionInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QObject>
#include <QTimer>
#include <QVector>

#include <memory>

#include "Backend.h"
#include "BackendFactory.h"
#include "CoordOps.h"
#include "PathMeasure.h"
#include "Poi.h"

class Configuration;

class Route : public QObject {
    Q_OBJECT
public:
    // The stop context: indexes into the stop list, -1 for none.
    struct State {
        qint32 prev = -1;
        qint32 curr = -1;
        qint32 next = -1;
        qint32 ahead = -1;
        qint32 last = -1;
        void reset(int count)
        {
            prev = curr = next = ahead = -1;
            last = count - 1;
        }
    };

    // Bounds no real line reaches: a longer geometry or more stops are
    // refused before the path is densified (a point a metre) or the stops
    // are snapped, so that no document can stall the service or exhaust
    // its memory.
    static constexpr double MaxLengthMetres = 200000;
    static constexpr int MaxPois = 500;

    Route(const QJsonDocument& document, const Configuration& config, QObject* parent = nullptr,
          PathMeasure::Mode measure = PathMeasure::Cumulative);
    ~Route() override;

    bool init();

    QString id() const;
    QString name() const;
    QString toString() const;
    QString routeStatus() const { return mRouteStatus; }
    bool locationAccurate() const;
    int getProgress() const;
    double getDistanceOnRoute() const { return mDistanceOnRoute; }
    QJsonValue routeJsonValue() const;
    QJsonValue tripJsonValue() const;
    QJsonValue prev() const;
    QJsonValue curr() const;
    QJsonValue next() const;
    QVector<Poi*> getPois() const;
    bool isSimulation() const;
    bool isRecEnabled() const;
    const RoutePath& geometry() const { return mGeometry; }
    const RoutePath& path() const { return mPath; }
    QGeoPositionInfo lastPosition() const { return mLastPosition; }
    QGeoPositionInfo currPosition() const { return mCurrPosition; }
    Poi* firstPoi() const;
    Poi* findPoi(int index) const;
    Poi* currPoi() const;
    Poi* nextPoi(Poi* poi = nullptr) const;
    Poi* prevPoi(Poi* poi = nullptr) const;
    int findPoiIndex(const Poi* poi) const;
    Poi* findPoiById(int id) const;
    Poi* findFirstStop() const;
    bool firstStopReached() const;
    QJsonArray stationDistances() const;
    QJsonArray poiSnap() const;
    QString simulationFile() const { return mSimulationFile; }
    const State& state() const { return mState; }
    int lastSnapIndex() const { return mLastSnapIndex; }
    bool deadReckoning() const { return mDeadReckoning; }
    // The text form of a snap in log lines.
    static QString snapText(const CoordOps::SnapInfo& snap);

public slots:
    void onPositionUpdated(const QGeoPositionInfo& fix);
    void onLostGpsSignal();
    void onOdometer(quint32 meters);
    void onPrediction(const QGeoPositionInfo& fix);
    void onTimeout();
    void setGpsOffset(qint32 offset);
    void reschedule(const QJsonDocument& data);
    void exportToKml(const QString& fileName);

signals:
    void snapInfo(double lat, double lon, double direction);
    void approaching(const QJsonValue& poi, qint32 id);
    void arrived(const QJsonValue& poi, qint32 id);
    void leaving(const QJsonValue& poi, qint32 id);
    void routeStatusChanged();
    void locationAccurateChanged();

private:
    // The NMEA file a simulated route is played from.
    bool loadSimulation();
    bool loadSimulationFromNMEA(const QString& file);
    bool loadSimulationFromKML(const QString& file);
    bool createSimilationFile();
    // Writes the lines to a new file under /dev/shm owned by the route.
    bool saveTemporary(const QStringList& lines, const QString& createFailure);
    // False, with the reason logged, for a path that cannot be followed.
    bool initPath();
    bool initPois();
    CoordOps::SnapInfo snapFix(const QGeoPositionInfo& fix);
    void updateRouteStatus(const CoordOps::SnapInfo& snap);
    void setRouteStatus(const QString& status);
    void updateLocationState(const CoordOps::SnapInfo& snap);
    void updatePoiDistances(int index);
    void printPosition(const CoordOps::SnapInfo& snap) const;
    void printLocationState() const;
    void setDeadReckoning(bool on);
    void oppositeDirectionConfirmed();
    void correctDirectionConfirmed();
    // Stop tracking.
    void updateState();
    void calibrate();
    void updatePoiState(int index);
    Poi* findClosestPoi() const;
    void printPoiEvent(const QString& event, int index) const;
    // Stops below index end taken as served: approached, arrived and, once
    // outside their inner radius, left.
    void markServed(int end);
    int validStop(int index) const;

    BackendFactory mFactory;
    std::unique_ptr<Backend> mBackend;
    RoutePath mPath;
    RoutePath mGeometry;
    QVector<Poi*> mPois;
    State mState;
    double mLength = 0;
    double mDistanceOnRoute = 0;
    bool mSignalLost = false;
    bool mDeadReckoning = false;
    qint32 mLastSnapIndex = -1;
    quint32 mLastOdometer = 0;
    QGeoPositionInfo mLastPosition;
    QGeoPositionInfo mCurrPosition;
    QTimer mDeadReckoningTimer;
    QString mSimulationFile;
    // mSimulationFile is the route's own temporary file.
    bool mOwnSimulationFile = false;
    const Configuration& mConfig;
    QString mRouteStatus;
    QTimer mOppositeDirectionTimer;
    QTimer mForwardDirectionTimer;
    bool mWrongDirection = false;
    CoordOps::CourseTable mCourses;
    PathMeasure mMeasure;
};

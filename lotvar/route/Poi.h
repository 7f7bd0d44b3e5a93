#pragma once
// One stop of the loaded route: its document object, snap index, the signed
// distance from the vehicle with a debounced trend, the approach, arrival and
// departure flags, the dwell time and the radii of approach and arrival.
#include <QGeoCoordinate>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "RouteClock.h"

class Poi {
public:
    enum State { Unknown = 0, Stationary = 1, Approaching = 2, Leaving = 3 };

    // A trend must be proposed without interruption for longer than this
    // before state() shows it.
    static constexpr qint64 DebounceMs = 3000;

    explicit Poi(const QJsonObject& object);
    virtual ~Poi();

    virtual int id() const = 0;
    virtual int sequence() const = 0;
    virtual QGeoCoordinate coords() const = 0;
    virtual QString name() const = 0;
    virtual QString type() const = 0;
    virtual QString arrivalTime() const = 0;
    virtual void setArrivalTime(const QString& time) = 0;

    virtual int snapIndex() const;
    virtual int elapsedMillis() const;
    virtual double distanceFromVehicleSigned() const;
    virtual double distanceFromVehicle() const;
    virtual double actualDistanceFromVehicle() const;
    virtual int innerRadius() const;
    virtual int outerRadius() const;
    virtual bool hasApproached() const;
    virtual bool hasArrived() const;
    virtual bool hasLeft() const;
    virtual State state() const;
    virtual void setSnapIndex(int index);
    virtual void setElapsedMillis(int millis);
    virtual void setDistanceFromVehicle(double distance, int offset);
    virtual void setApproached();
    virtual void setArrived();
    virtual void setLeft();
    virtual void reset();
    virtual QJsonValue toJsonValue() const;
    virtual QString toString() const;
    virtual bool operator==(const Poi& other) const;
    virtual bool operator!=(const Poi& other) const;
    virtual Poi& operator=(const Poi& other);

    const QJsonObject& object() const { return mObject; }

protected:
    Poi(const Poi&) = delete;
    void setState(State state);
    // The radius key of the object when present, else the setting's value.
    int radius(const char* key, int fallback) const;
    // The geometry point; latitude first when latFirst; invalid with fewer
    // than two pieces.
    QGeoCoordinate point(bool latFirst) const;

    QJsonObject mObject;
    int mSnapIndex = -1;
    int mElapsedMillis = 0;
    double mDistance;
    int mInnerRadius = 0;
    int mOuterRadius = 0;
    bool mApproached = false;
    bool mArrived = false;
    bool mLeft = false;
    RouteTimer mArrivalTimer;
    State mPendingState = Unknown;
    State mState = Unknown;
    RouteTimer mStateTimer;
    int mOffset = 0;
};

class QiroPoi : public Poi {
public:
    explicit QiroPoi(const QJsonObject& object);

    int id() const override;
    int sequence() const override;
    QGeoCoordinate coords() const override;
    QString name() const override;
    QString type() const override;
    QString arrivalTime() const override;
    void setArrivalTime(const QString& time) override;
    int innerRadius() const override;
    int outerRadius() const override;
};

class TramPoi : public Poi {
public:
    explicit TramPoi(const QJsonObject& object);

    int id() const override;
    int sequence() const override;
    QGeoCoordinate coords() const override;
    QString name() const override;
    QString type() const override;
    QString arrivalTime() const override;
    void setArrivalTime(const QString& time) override;
    int innerRadius() const override;
    int outerRadius() const override;
};

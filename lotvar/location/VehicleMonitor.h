#pragma once
// The vehicle's activity (PARKED, IDLING, DRIVING, UNKNOWN) from the fixes,
// the ignition and losses of the GPS signal, with the last speed and the
// distance covered while driving.
#include <QGeoPositionInfo>
#include <QObject>
#include <QString>
#include <QTimer>

class Configuration;

class VehicleMonitor : public QObject {
    Q_OBJECT
public:
    explicit VehicleMonitor(Configuration& config, QObject* parent = nullptr);

    QString status() const { return mStatus; }
    // km/h
    double speed() const { return mSpeed * 3.6; }
    // metres
    double distance() const { return mDistance; }

signals:
    void statusChanged();
    void speedChanged();

public slots:
    void onPositionUpdated(const QGeoPositionInfo& pos);
    void onIgnitionChanged(bool ignition);
    void onGpsLost();
    void onTimerTimeout();

private:
    double getSpeed(const QGeoPositionInfo& pos) const;
    double speedDelta(double speed);
    void updateDistanceCovered(const QGeoPositionInfo& pos);
    void setStatus(const QString& status);

    Configuration& mConfig;
    QGeoPositionInfo mLastPosition;
    QString mStatus = QStringLiteral("UNKNOWN");
    QTimer mIdleTimer;
    double mSpeed = 0;
    double mDistance = 0;
    bool mIgnition = true;
};

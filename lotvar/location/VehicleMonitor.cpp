/*
 * Derives the vehicle's activity from speed, ignition and a delay timer. A fix above the idle
 * speed means DRIVING at once, while a slower one only starts the timer, whose expiry means
 * IDLING, so a short halt does not end the drive. mLastPosition is the reference for both computed
 * speed and distance, and an ignition change clears it. Status changes go through setStatus(),
 * which signals real changes only.
 */
#include "location/VehicleMonitor.h"

#include <QDebug>

#include <cmath>

#include "Configuration.h"

namespace {

const QString VehicleMonitorTag = QStringLiteral("[VehicleMonitor] ");

} // namespace

VehicleMonitor::VehicleMonitor(Configuration& config, QObject* parent) : QObject(parent), mConfig(config)
{
    // The idle wait is read once: a changed setting applies at the next start.
    mIdleTimer.setInterval(mConfig.get("ast/idleDuration").toInt());
    connect(&mIdleTimer, &QTimer::timeout, this, &VehicleMonitor::onTimerTimeout);
}

double VehicleMonitor::getSpeed(const QGeoPositionInfo& pos) const
{
    if (pos.hasAttribute(QGeoPositionInfo::GroundSpeed))
        return pos.attribute(QGeoPositionInfo::GroundSpeed);
    if (!mLastPosition.isValid())
        return 0;
    const qint64 ms = mLastPosition.timestamp().msecsTo(pos.timestamp());
    // Equal or backward timestamps would divide by zero or give a negative speed. Otherwise 30 m
    // in 2000 ms gives 15 m/s, which speed() shows as 54 km/h.
    if (ms < 1)
        return 0;
    return mLastPosition.coordinate().distanceTo(pos.coordinate()) / (ms / 1000.0);
}

double VehicleMonitor::speedDelta(double speed)
{
    // Replaces the stored speed as it compares, so a second call for the same fix would return 0.
    const double delta = speed - mSpeed;
    mSpeed = speed;
    return delta;
}

void VehicleMonitor::onPositionUpdated(const QGeoPositionInfo& pos)
{
    // The first fix after start or an ignition change only primes the monitor.
    if (!mLastPosition.isValid()) {
        mLastPosition = pos;
        return;
    }
    const double idle = mConfig.get("ast/idleSpeed").toDouble();
    const double s = getSpeed(pos);
    const double delta = speedDelta(s);

    if (!mIgnition) {
        setStatus(QStringLiteral("PARKED"));
        return;
    }
    // A speed equal to the threshold changes neither status nor timer. From UNKNOWN a slow fix
    // gives IDLING without delay; otherwise a running timer is left alone, because restarting it
    // at each slow fix would keep pushing its expiry back.
    if (s > idle) {
        mIdleTimer.stop();
        setStatus(QStringLiteral("DRIVING"));
    } else if (s < idle) {
        if (mStatus == QLatin1String("UNKNOWN"))
            setStatus(QStringLiteral("IDLING"));
        else if (!mIdleTimer.isActive())
            mIdleTimer.start();
    }
    if (delta != 0) {
        qInfo().noquote() << VehicleMonitorTag + "Speed changed : " + QString::number(speed()) + " km/h";
        emit speedChanged();
    }
    updateDistanceCovered(pos);
}

void VehicleMonitor::updateDistanceCovered(const QGeoPositionInfo& pos)
{
    // The status stays DRIVING until the idle timer expires, so slow movement before that still
    // counts.
    if (!mLastPosition.isValid() || mStatus != QLatin1String("DRIVING"))
        return;
    const double d = mLastPosition.coordinate().distanceTo(pos.coordinate());
    mLastPosition = pos;
    // GNSS jitter while standing is no distance.
    if (d >= 1.0)
        mDistance += d;
}

void VehicleMonitor::onTimerTimeout()
{
    setStatus(QStringLiteral("IDLING"));
}

void VehicleMonitor::onIgnitionChanged(bool ignition)
{
    qWarning().noquote() << VehicleMonitorTag + "Ignition changed : " + (ignition ? "ON" : "OFF");
    if (!ignition) {
        mIdleTimer.stop();
        setStatus(QStringLiteral("PARKED"));
    } else {
        setStatus(QStringLiteral("IDLING"));
    }
    mIgnition = ignition;
    mSpeed = 0;
    // The next fix then only sets a new reference, and the stretch across the ignition change adds
    // no distance.
    mLastPosition = QGeoPositionInfo();
}

void VehicleMonitor::onGpsLost()
{
    // A timer left running would turn UNKNOWN into IDLING without any new fix.
    mIdleTimer.stop();
    setStatus(QStringLiteral("UNKNOWN"));
}

void VehicleMonitor::setStatus(const QString& status)
{
    if (status == mStatus)
        return;
    mStatus = status;
    qInfo().noquote() << VehicleMonitorTag + "Vehicle Status changed : " + status + " (speed=" + QString::number(speed()) + " km/h)";
    emit statusChanged();
}

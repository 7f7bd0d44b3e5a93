#include "gps/GPSSimulator.h"

#include <QDebug>
#include <QFile>
#include <QGeoCoordinate>
#include <QTextStream>

#include <climits>
#include <cmath>

#include "gps/Nmea.h"
#include "qtmqtt/RegularQFile.h"

namespace {

const QString GPSSimulatorTag = QStringLiteral("[GPSSimulator] ");
constexpr int DefaultIntervalMs = 1000;
constexpr int MinimumIntervalMs = 100;

// ddmm.mmmm as a scaled number, to degrees.
double degrees(const NmeaFloat& f)
{
    if (f.scale == 0)
        return qQNaN();
    const int64_t unit = int64_t(f.scale) * 100;
    const int64_t whole = f.value / unit;
    const double minutes = double(f.value % unit) / (60.0 * f.scale);
    return double(float(double(whole) + minutes));
}

double number(const NmeaFloat& f)
{
    return f.scale == 0 ? qQNaN() : double(f.value) / f.scale;
}

} // namespace

GPSSimulator::GPSSimulator(const QString& file, QObject* parent) : QObject(parent), m_file(file)
{
    loadSimulation(file);
    connect(&m_timer, &QTimer::timeout, this, &GPSSimulator::onTimerTimeout);
    m_timer.setInterval(DefaultIntervalMs);
}

double GPSSimulator::progress() const
{
    if (m_fixes.isEmpty())
        return 0;
    return qMin(100.0, m_index * 100.0 / m_fixes.size());
}

void GPSSimulator::setFile(const QString& filename)
{
    if (filename.isEmpty())
        return;
    stop();
    loadSimulation(filename);
}

void GPSSimulator::loadSimulation(const QString& file)
{
    // Only a regular file: a FIFO would hold the service.
    QFile in;
    if (!qtmqtt::openRegular(in, file))
        return;
    m_fixes.clear();
    QTextStream text(&in);
    while (!text.atEnd())
        processNMEA(text.readLine().toUtf8());
}

void GPSSimulator::processNMEA(const QByteArray& line)
{
    if (line.isEmpty())
        return;
    if (nmea_sentence_id(std::string_view(line.constData(), size_t(line.size())), false) != NMEA_RMC)
        return;
    QGeoPositionInfo position;
    if (parseRMC(line, position))
        m_fixes.append(position);
}

bool GPSSimulator::parseRMC(const QByteArray& line, QGeoPositionInfo& position)
{
    NmeaRmc frame;
    if (!nmea_parse_rmc(frame, std::string_view(line.constData(), size_t(line.size()))) || !frame.valid)
        return false;
    const double speed = number(frame.speed) * 1852.0 / 3600.0;
    const double course = number(frame.course);
    const QGeoCoordinate coordinate(degrees(frame.latitude), degrees(frame.longitude),
                                    position.coordinate().altitude());
    const QDateTime stamp(QDate(frame.date.year + 2000, frame.date.month, frame.date.day),
                          QTime(frame.time.hours, frame.time.minutes, frame.time.seconds), Qt::LocalTime);
    position.setCoordinate(coordinate);
    position.setTimestamp(stamp);
    position.setAttribute(QGeoPositionInfo::Direction, course);
    position.setAttribute(QGeoPositionInfo::GroundSpeed, speed);
    return true;
}

void GPSSimulator::onTimerTimeout()
{
    if (m_index < m_fixes.size()) {
        emit positionUpdated(m_fixes.at(m_index));
        emit statusUpdated(progress(), false);
        ++m_index;
        return;
    }
    emit finished();
    stop();
}

void GPSSimulator::play()
{
    if (m_timer.isActive())
        return;
    emit started(m_file);
    qInfo().noquote() << GPSSimulatorTag
                             + QString("Simulation started : index=%1, progress=%2%")
                                   .arg(m_index)
                                   .arg(progress(), 0, 'f', 6);
    m_timer.start();
}

void GPSSimulator::pause()
{
    qInfo().noquote() << GPSSimulatorTag
                             + QString("Simulation paused : index=%1, progress=%2%")
                                   .arg(m_index)
                                   .arg(progress(), 0, 'f', 6);
    m_timer.stop();
    emit statusUpdated(progress(), true);
}

void GPSSimulator::stop()
{
    qInfo().noquote() << GPSSimulatorTag + "Simulation stopped";
    m_timer.stop();
    m_index = 0;
    emit stopped();
}

void GPSSimulator::setPosition(double percent)
{
    const double wanted = std::trunc(m_fixes.size() * percent / 100.0);
    m_index = int(qBound(0.0, wanted, double(m_fixes.size())));
    qInfo().noquote() << GPSSimulatorTag
                             + QString("Simulation position changed : index=%1, progress=%2%")
                                   .arg(m_index)
                                   .arg(progress(), 0, 'f', 6);
}

void GPSSimulator::setSpeed(double speed)
{
    // 1000 / 0 has no usable interval: such speeds change nothing.
    if (!(speed > 0)) {
        qWarning().noquote() << GPSSimulatorTag + QString("Simulation speed %1x ignored, keeping the current speed").arg(speed);
        return;
    }
    const double wanted = std::trunc(1000.0 / speed);
    m_timer.start(int(qBound(double(MinimumIntervalMs), wanted, double(INT_MAX))));
    qInfo().noquote() << GPSSimulatorTag + QString("Simulation speed changed : %1x").arg(speed);
}
